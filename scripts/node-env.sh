# Sourced by the other scripts: puts a Node.js of at least 20.19 (what the interface's toolchain
# needs) first in PATH. The machine's own node is kept when it is new enough; otherwise the pinned
# Node that scripts/setup.sh installs into SARVO_NODE_DIR (/opt/sarvo-node by default) comes first,
# so that npm, npx, the interface's build and every test that starts `node` by PATH use it.
# sarvo_node_env returns non-zero when neither is there.

SARVO_NODE_DIR=${SARVO_NODE_DIR:-/opt/sarvo-node}

# True when the node given ($1, a path or a name found by PATH) runs and is 20.19 or newer.
sarvo_node_recent() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' >/dev/null 2>&1
}

sarvo_node_env() {
  if command -v node >/dev/null 2>&1 && sarvo_node_recent node; then
    return 0
  fi
  if [ -x "$SARVO_NODE_DIR/bin/node" ] && sarvo_node_recent "$SARVO_NODE_DIR/bin/node"; then
    export PATH="$SARVO_NODE_DIR/bin:$PATH"
    hash -r
    return 0
  fi
  return 1
}
