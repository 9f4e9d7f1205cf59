#!/usr/bin/env node
// Reference figures for Node's own parent/child channel (child_process.fork), to put the socket
// protocol's numbers next to: the same Div and XorData calls between two node processes.
//
//   node bench/fork_ipc_reference.js [--serialization advanced|json] [--quick]
//
// Prints one JSON object:
//   div_latency_us_median   sequential Div round trips, median in microseconds
//   div_calls_per_s_64      Div throughput with 64 calls in flight
//   xor_1mib / xor_64mib    XorData of two equal blobs: median ms per call, and MB/s of payload
//                           (the two argument blobs, 10^6 bytes per MB) over that median
// Blobs travel as Buffers, which only the "advanced" serialization (structured clone) carries
// as bytes; with "json" the XorData figures are left out.

"use strict";

const { fork } = require("node:child_process");
const { randomBytes } = require("node:crypto");

if (process.argv[2] === "--child") {
  runChild();
} else {
  runParent().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

function runChild() {
  process.on("message", (m) => {
    if (m.method === "Div") {
      const [a, b] = m.args;
      process.send(b === 0 ? { id: m.id, result: [0], error: "zero division" } : { id: m.id, result: [Math.trunc(a / b) + 0], error: "" });
    } else if (m.method === "XorData") {
      // structured clone hands Uint8Arrays over; xor in place, as the socket child does
      const a = Buffer.from(m.args[0].buffer, m.args[0].byteOffset, m.args[0].byteLength);
      const b = Buffer.from(m.args[1].buffer, m.args[1].byteOffset, m.args[1].byteLength);
      xorInto(a, b);
      process.send({ id: m.id, result: [a], error: "" });
    }
  });
}

function xorInto(a, b) {
  let i = 0;
  if (((a.byteOffset | b.byteOffset) & 3) === 0) {
    const words = a.length >>> 2;
    const wa = new Uint32Array(a.buffer, a.byteOffset, words);
    const wb = new Uint32Array(b.buffer, b.byteOffset, words);
    for (let k = 0; k < words; k++) wa[k] ^= wb[k];
    i = words * 4;
  }
  for (; i < a.length; i++) a[i] ^= b[i];
}

async function runParent() {
  const args = process.argv.slice(2);
  const serialization = args.includes("--serialization") ? args[args.indexOf("--serialization") + 1] : "advanced";
  const quick = args.includes("--quick");
  const child = fork(__filename, ["--child"], { serialization, stdio: ["ignore", "inherit", "inherit", "ipc"] });

  const pending = new Map();
  let nextId = 0;
  child.on("message", (m) => {
    const p = pending.get(m.id);
    pending.delete(m.id);
    if (m.error) p.reject(new Error(`remote error: ${m.error}`));
    else p.resolve(m.result);
  });
  const call = (method, callArgs) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      child.send({ id, method, args: callArgs });
    });

  const out = { channel: "child_process.fork", serialization, node: process.version };

  // Sequential round trips.
  const rounds = quick ? 500 : 5000;
  for (let i = 0; i < 200; i++) await call("Div", [10, 2]);
  const lat = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await call("Div", [10, 2]);
    lat.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  out.div_latency_us_median = round(median(lat), 1);

  // Throughput with 64 calls in flight.
  const total = quick ? 5000 : 50000;
  const t0 = process.hrtime.bigint();
  let started = 0;
  await Promise.all(
    Array.from({ length: 64 }, async () => {
      while (started < total) {
        started++;
        await call("Div", [10, 2]);
      }
    }),
  );
  out.div_calls_per_s_64 = Math.round(total / (Number(process.hrtime.bigint() - t0) / 1e9));

  if (serialization === "advanced") {
    out.xor_1mib = await xorFigures(call, 1 << 20, quick ? 5 : 30);
    out.xor_64mib = await xorFigures(call, 64 << 20, quick ? 2 : 5);
  }

  child.disconnect();
  console.log(JSON.stringify(out));
}

async function xorFigures(call, size, repeats) {
  const a = randomBytes(size);
  const b = randomBytes(size);
  const want = Buffer.alloc(size);
  for (let i = 0; i < size; i++) want[i] = a[i] ^ b[i];
  const times = [];
  for (let r = 0; r < repeats + 1; r++) {
    const t0 = process.hrtime.bigint();
    const [res] = await call("XorData", [a, b]);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (!Buffer.from(res.buffer, res.byteOffset, res.byteLength).equals(want)) throw new Error("wrong XorData result");
    if (r > 0) times.push(ms); // the first call warms up
  }
  const ms = median(times);
  return { median_ms: round(ms, 2), mb_per_s: round((2 * size) / 1e6 / (ms / 1000), 1) };
}

function median(xs) {
  const s = [...xs].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function round(x, digits) {
  const f = 10 ** digits;
  return Math.round(x * f) / f;
}
