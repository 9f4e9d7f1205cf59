// The reference for the end-to-end benchmark: the same three jobs as the
// velmor-ipc parent and its Node child do, but between two Node processes
// over the IPC channel of child_process.fork().
//
//   node bench/node/fork_ipc_reference.js [--quick]
//
// Prints one JSON object on stdout (numbers only):
//   div_median_us          sequential Div(10, 2) round trip, median
//   div_p99_us             its 99th percentile
//   inflight64_calls_per_s Div throughput with 64 calls kept in flight
//   xor_<size>_<blobs>_mb_per_s
//                          XorData throughput (one blob's size per call, in
//                          10^6 bytes per second) for 1 MiB and 64 MiB blobs,
//                          with the blobs carried as:
//     base64   Base64 text over the default (JSON) channel: the encoding
//              velmor-ipc uses on its wire, so the same job. This is the
//              reference.
//     advanced Buffers with serialization: "advanced" (V8's structured
//              clone: binary, no text at all), for orientation.
// In both the child answers XorData with Base64 text, as the velmor-ipc
// child does, and the parent decodes it back to bytes. (Buffers sent as they
// are over the JSON channel become {"type":"Buffer","data":[...]}, about
// 1.5 MB/s for 64 MiB: too slow to be a sensible reference, so not run.)
"use strict";

const { fork } = require("node:child_process");

// ---------------------------------------------------------------------------
// The child: answers {id, method, args} with {id, result, error}.

function runChild() {
  const toBuffer = (arg) => {
    if (Buffer.isBuffer(arg)) return arg; // advanced serialization
    if (arg instanceof Uint8Array) return Buffer.from(arg.buffer, arg.byteOffset, arg.length);
    if (typeof arg === "string") return Buffer.from(arg, "base64");
    throw new TypeError("not a byte string");
  };
  process.on("message", (msg) => {
    let reply;
    try {
      if (msg.method === "Div") {
        const [a, b] = msg.args;
        reply = b === 0 ? { id: msg.id, result: [0], error: "zero division" }
                        : { id: msg.id, result: [Math.trunc(a / b) + 0], error: "" };
      } else if (msg.method === "XorData") {
        const d1 = toBuffer(msg.args[0]);
        const d2 = toBuffer(msg.args[1]);
        if (d1.length !== d2.length) throw new RangeError("input data length mismatch");
        for (let i = 0; i < d1.length; i++) d1[i] ^= d2[i];
        reply = { id: msg.id, result: [d1.toString("base64")], error: "" };
      } else {
        reply = { id: msg.id, result: null, error: `method not found: ${msg.method}` };
      }
    } catch (e) {
      reply = { id: msg.id, result: null, error: String(e && e.message) };
    }
    process.send(reply);
  });
  process.on("disconnect", () => process.exit(0));
}

// ---------------------------------------------------------------------------
// The parent.

function startChild(serialization) {
  const child = fork(__filename, ["child"], { stdio: ["ignore", "inherit", "inherit", "ipc"], serialization });
  const pending = new Map();
  let nextId = 0;
  child.on("message", (msg) => {
    const done = pending.get(msg.id);
    pending.delete(msg.id);
    if (done) done(msg);
  });
  const call = (method, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, (msg) => (msg.error ? reject(new Error(msg.error)) : resolve(msg.result)));
      child.send({ id, method, args });
    });
  const stop = () =>
    new Promise((resolve) => {
      child.once("exit", resolve);
      child.disconnect();
    });
  return { call, stop };
}

const nowNs = () => process.hrtime.bigint();
const seconds = (t0) => Number(nowNs() - t0) / 1e9;

function percentile(samples, p) {
  const sorted = [...samples].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function divRoundTrip(call, count) {
  // Warm up as the C++ benchmark warms its Node children: optimised code.
  for (let i = 0; i < 3000; i++) await call("Div", [10, 2]);
  const samples = [];
  for (let i = 0; i < count; i++) {
    const t0 = nowNs();
    const result = await call("Div", [10, 2]);
    samples.push(Number(nowNs() - t0) / 1e3);
    if (result[0] !== 5) throw new Error(`Div gave ${result}`);
  }
  return { median: percentile(samples, 0.5), p99: percentile(samples, 0.99) };
}

async function divInFlight(call, inFlight, total) {
  let started = 0;
  const worker = async () => {
    while (started < total) {
      started++;
      await call("Div", [10, 2]);
    }
  };
  const run = async (n) => {
    started = total - n;
    await Promise.all(Array.from({ length: inFlight }, worker));
  };
  await run(Math.min(total, 5000)); // warm up
  const t0 = nowNs();
  await run(total);
  return total / seconds(t0);
}

function blobArgs(size, carry) {
  const a = Buffer.alloc(size);
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) {
    a[i] = (i * 7 + 3) & 0xff;
    b[i] = (i * 13 + 5) & 0xff;
  }
  if (carry === "base64") return [a.toString("base64"), b.toString("base64")];
  return [a, b];
}

// `calls` timed calls, after `warmup` untimed ones.
async function xorThroughput(call, size, carry, calls, warmup) {
  const args = blobArgs(size, carry);
  const expectFirst = ((0 * 7 + 3) ^ (0 * 13 + 5)) & 0xff;
  let elapsed = 0;
  for (let i = 0; i < warmup + calls; i++) {
    const t0 = nowNs();
    const result = await call("XorData", args);
    const bytes = Buffer.from(result[0], "base64");
    const took = seconds(t0);
    if (bytes.length !== size || bytes[0] !== expectFirst) throw new Error("XorData gave a wrong result");
    if (i >= warmup) elapsed += took;
  }
  return (size * calls) / elapsed / 1e6;
}

async function runParent() {
  const quick = process.argv.includes("--quick");
  const out = {};
  const kMiB = 1024 * 1024;

  const json = startChild("json");
  const div = await divRoundTrip(json.call, quick ? 500 : 3000);
  out.div_median_us = div.median;
  out.div_p99_us = div.p99;
  out.inflight64_calls_per_s = await divInFlight(json.call, 64, quick ? 20000 : 100000);
  // The 1 MiB calls warm the 64 MiB path up; a 64 MiB call takes seconds.
  out.xor_1mib_base64_mb_per_s = await xorThroughput(json.call, kMiB, "base64", quick ? 3 : 20, 3);
  out.xor_64mib_base64_mb_per_s = await xorThroughput(json.call, 64 * kMiB, "base64", quick ? 1 : 2, 0);
  await json.stop();

  const advanced = startChild("advanced");
  out.xor_1mib_advanced_mb_per_s = await xorThroughput(advanced.call, kMiB, "advanced", quick ? 3 : 10, 3);
  out.xor_64mib_advanced_mb_per_s = await xorThroughput(advanced.call, 64 * kMiB, "advanced", 1, 0);
  await advanced.stop();

  process.stdout.write(`${JSON.stringify(out)}\n`);
}

if (process.argv[2] === "child") {
  runChild();
} else {
  runParent().catch((e) => {
    process.stderr.write(`fork_ipc_reference: ${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
  });
}
