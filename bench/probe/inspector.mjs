// Talks to a WebKitGTK window's page through the remote inspector that WebKit serves when the
// window was started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>, for the benches of the
// real window: what the page's memory is made of, and a full garbage collection on demand.
//
//   node bench/probe/inspector.mjs <port> memory|gc ...
//
// "memory" prints one line "MEMORY {json}" with the web process's own figures by category (bytes:
// javascript, jit, images, layers, page, other), "gc" collects the page's whole JavaScript heap
// and prints "GC done", "objects" takes a snapshot of the JavaScript heap and prints one line
// "OBJECTS {json}" with the count of live objects by class (DOM wrappers among them, such as
// HTMLDivElement: a count that grows from walk to walk after a collection is a page kept alive).
// "eval=<file>" runs the script in the file in the page and prints one line "EVAL <json>" with
// the value it evaluates to (a probe's set-up, where an element is, what a probe collected).
// Commands run in the order given, on one connection.
import fs from "node:fs";
import { connectWebSocket } from "../../devservice/websocket.mjs";
const [port, ...commands] = process.argv.slice(2);
if (!port || commands.length === 0 || commands.some((c) => !["memory", "gc", "objects"].includes(c) && !c.startsWith("eval="))) {
  console.error("usage: inspector.mjs <port> memory|gc|objects|eval=<file> ...");
  process.exit(2);
}
const host = `127.0.0.1:${port}`;
const fail = (why) => {
  console.error(`inspector: ${why}`);
  process.exit(1);
};
// A heap snapshot after many walks is tens of megabytes of JSON: it gets longer.
const limit = commands.includes("objects") ? 120 : 30;
setTimeout(() => fail(`no answer within ${limit} s`), limit * 1000).unref();

// The listing page names each inspectable page by its socket path.
const listing = await (await fetch(`http://${host}/`)).text();
const socketPath = listing.match(/\/socket\/\d+\/\d+\/WebPage/)?.[0];
if (!socketPath) fail("no inspectable page listed");

let pageTarget = null;
let nextId = 1;
const waiting = new Map();
const listeners = [];
const targetReady = new Promise((resolve) => listeners.push((m) => m.method === "Target.targetCreated" && m.params.targetInfo.type === "page" && resolve(m.params.targetInfo.targetId)));

// Without compression: Node's own WebSocket client refuses a message that inflates past a few
// megabytes, and a heap snapshot after the walks is larger.
const ws = await connectWebSocket(`ws://${host}${socketPath}`).catch((error) => fail(`the connection failed: ${error.message}`));
ws.closed.then((code) => fail(`the inspector closed the connection (${code})`));
const receive = (data) => {
  let message = JSON.parse(data);
  if (message.method === "Target.dispatchMessageFromTarget") message = JSON.parse(message.params.message);
  if (message.id !== undefined && waiting.has(message.id)) {
    const { resolve, reject } = waiting.get(message.id);
    waiting.delete(message.id);
    if (message.error) reject(new Error(`${message.error.message}`));
    else resolve(message.result);
    return;
  }
  for (const listen of listeners) listen(message);
};
(async () => {
  for (;;) receive(await ws.next());
})();

function send(method, params = {}) {
  const id = nextId++;
  const inner = JSON.stringify({ id, method, params });
  ws.send(JSON.stringify({ id: nextId++, method: "Target.sendMessageToTarget", params: { targetId: pageTarget, message: inner } }));
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

pageTarget = await targetReady;
for (const command of commands) {
  if (command.startsWith("eval=")) {
    const expression = fs.readFileSync(command.slice(5), "utf8");
    const { result, wasThrown } = await send("Runtime.evaluate", { expression, returnByValue: true });
    if (wasThrown) fail(`the script threw: ${result.description ?? JSON.stringify(result)}`);
    console.log(`EVAL ${JSON.stringify(result.value ?? null)}`);
  } else if (command === "gc") {
    await send("Heap.gc");
    console.log("GC done");
  } else if (command === "objects") {
    const { snapshotData } = await send("Heap.snapshot");
    const snapshot = JSON.parse(snapshotData);
    // Each node is [id, size, class name index, flags]; flag 1 marks the engine's own cells.
    const counts = {};
    for (let i = 0; i < snapshot.nodes.length; i += 4) {
      if (snapshot.nodes[i + 3] & 1) continue;
      const name = snapshot.nodeClassNames[snapshot.nodes[i + 2]];
      counts[name] = (counts[name] ?? 0) + 1;
    }
    console.log(`OBJECTS ${JSON.stringify(counts)}`);
  } else {
    // One sample of the web process's own accounting (taken about once a second).
    const sample = new Promise((resolve) =>
      listeners.push((m) => m.method === "Memory.trackingUpdate" && resolve(m.params.event)),
    );
    await send("Memory.startTracking");
    const event = await sample;
    await send("Memory.stopTracking");
    const figures = Object.fromEntries(event.categories.map((c) => [c.type, c.size]));
    console.log(`MEMORY ${JSON.stringify(figures)}`);
  }
}
ws.close();
process.exit(0);
