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
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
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

// The inspector's WebSocket, without compression: Node's own client refuses a message that
// inflates past a few megabytes, and a heap snapshot after the walks is larger.
function connect(path, onMessage) {
  return new Promise((resolve) => {
    const request = http.request({
      host: "127.0.0.1",
      port: Number(port),
      path,
      headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": crypto.randomBytes(16).toString("base64") },
    });
    request.on("response", (response) => fail(`the inspector refused the connection (${response.statusCode})`));
    request.on("error", (error) => fail(`the connection failed: ${error.message}`));
    request.on("upgrade", (_response, socket, head) => {
      let buffer = Buffer.from(head);
      const pieces = [];
      const frame = (opcode, payload) => {
        const mask = crypto.randomBytes(4);
        const length = payload.length;
        const header = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
          : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 255])
          : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
        const masked = Buffer.from(payload);
        for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i & 3];
        socket.write(Buffer.concat([header, mask, masked]));
      };
      const take = (data) => {
        buffer = Buffer.concat([buffer, data]);
        for (;;) {
          if (buffer.length < 2) return;
          const fin = buffer[0] & 0x80, opcode = buffer[0] & 0x0f;
          let length = buffer[1] & 0x7f, offset = 2;
          if (length === 126) {
            if (buffer.length < 4) return;
            length = buffer.readUInt16BE(2);
            offset = 4;
          } else if (length === 127) {
            if (buffer.length < 10) return;
            length = Number(buffer.readBigUInt64BE(2));
            offset = 10;
          }
          if (buffer.length < offset + length) return;
          const payload = buffer.subarray(offset, offset + length);
          buffer = buffer.subarray(offset + length);
          if (opcode === 0x8) fail("the inspector closed the connection");
          else if (opcode === 0x9) frame(0xa, payload);
          else if (opcode === 0x0 || opcode === 0x1 || opcode === 0x2) {
            pieces.push(Buffer.from(payload));
            if (fin) onMessage(Buffer.concat(pieces.splice(0)).toString("utf8"));
          }
        }
      };
      socket.on("data", take);
      socket.on("error", (error) => fail(`the connection failed: ${error.message}`));
      resolve({ send: (text) => frame(0x1, Buffer.from(text, "utf8")), close: () => socket.destroy() });
      // What came with the upgrade's answer.
      take(Buffer.alloc(0));
    });
    request.end();
  });
}

let pageTarget = null;
let nextId = 1;
const waiting = new Map();
const listeners = [];
const targetReady = new Promise((resolve) => listeners.push((m) => m.method === "Target.targetCreated" && m.params.targetInfo.type === "page" && resolve(m.params.targetInfo.targetId)));

const ws = await connect(socketPath, (data) => {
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
});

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
