// A child that speaks the wire protocol with nothing but Node's own modules:
// it publishes Plain.Echo (answers its arguments) and answers every other
// method as the library does for a method it does not publish, so it knows
// nothing of the reserved "_ipc" endpoint. Ends when the parent closes the
// connection or sends SIGINT.
//
// Run by a parent as: node plain_peer.js --ipc-socket <path>
"use strict";
const net = require("node:net");

const socketPath = process.argv[process.argv.indexOf("--ipc-socket") + 1];
const conn = net.createConnection(socketPath);
let buffered = "";

function answer(call) {
  const parts = call.method.split(".");
  if (parts.length !== 2) return { result: null, error: `find method: invalid method: ${call.method}` };
  if (parts[0] !== "Plain") return { result: null, error: `find method: endpoint not found: ${parts[0]}` };
  if (parts[1] !== "Echo") return { result: null, error: `find method: method not found: ${parts[1]}` };
  return { result: call.args, error: "" };
}

conn.setEncoding("utf8");
conn.on("data", (chunk) => {
  buffered += chunk;
  let newline;
  while ((newline = buffered.indexOf("\n")) >= 0) {
    const call = JSON.parse(buffered.slice(0, newline));
    buffered = buffered.slice(newline + 1);
    if (call.type !== 1) continue;
    const { result, error } = answer(call);
    conn.write(JSON.stringify({ type: 2, id: call.id, method: "", args: null, result, error }) + "\n");
  }
});
conn.on("end", () => process.exit(0));
conn.on("error", () => process.exit(0));
