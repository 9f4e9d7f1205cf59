#!/usr/bin/env node
// The same figures as the repository's bench/node/fork_ipc_reference.js, over this package's own socket protocol: a node
// parent (using the package's Connection, which is side-neutral) runs the demo child
// dist/index.js and calls its TsIpcApi. Needs `npm run build` first.
//
//   node bench/child_socket_bench.js [--quick]
//
// Prints one JSON object with div_latency_us_median, div_calls_per_s_64 and, for XorData of two
// 1 MiB and two 64 MiB blobs, the median ms per call and MB/s of payload (the two argument
// blobs, 10^6 bytes per MB) over that median.

"use strict";

const { spawn } = require("node:child_process");
const { randomBytes } = require("node:crypto");
const { mkdtempSync, rmSync } = require("node:fs");
const { createServer } = require("node:net");
const { tmpdir } = require("node:os");
const { join } = require("node:path");
const { Connection, EndpointRegistry, Reply } = require("../dist/ipc.js");

class ParentIpcApi {
  Div(a, b) {
    return b === 0 ? new Reply([0], "zero division") : [Math.trunc(a / b) + 0];
  }
}

async function main() {
  const quick = process.argv.includes("--quick");
  const dir = mkdtempSync(join(tmpdir(), "velmor-bench-"));
  const path = join(dir, "ipc.sock");
  const server = createServer();
  const accepted = new Promise((resolve) => server.once("connection", resolve));
  await new Promise((resolve) => server.listen(path, resolve));
  const child = spawn(process.execPath, [join(__dirname, "..", "dist", "index.js"), "--ipc-socket", path], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const conn = new Connection(await accepted, new EndpointRegistry().publish(new ParentIpcApi()), {
    onError: (e) => console.error(`bench parent: ${e.message}`),
  });
  server.close();

  const out = { channel: "velmor-ipc socket (node parent, node child)", node: process.version };

  const rounds = quick ? 500 : 5000;
  for (let i = 0; i < 200; i++) await conn.call("TsIpcApi.Div", [10, 2]);
  const lat = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await conn.call("TsIpcApi.Div", [10, 2]);
    lat.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  out.div_latency_us_median = round(median(lat), 1);

  const total = quick ? 5000 : 50000;
  const t0 = process.hrtime.bigint();
  let started = 0;
  await Promise.all(
    Array.from({ length: 64 }, async () => {
      while (started < total) {
        started++;
        await conn.call("TsIpcApi.Div", [10, 2]);
      }
    }),
  );
  out.div_calls_per_s_64 = Math.round(total / (Number(process.hrtime.bigint() - t0) / 1e9));

  out.xor_1mib = await xorFigures(conn, 1 << 20, quick ? 5 : 30);
  out.xor_64mib = await xorFigures(conn, 64 << 20, quick ? 2 : 5);

  child.kill("SIGINT");
  await new Promise((resolve) => child.once("exit", resolve));
  conn.close();
  rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(out));
}

async function xorFigures(conn, size, repeats) {
  const a = randomBytes(size);
  const b = randomBytes(size);
  const want = Buffer.alloc(size);
  for (let i = 0; i < size; i++) want[i] = a[i] ^ b[i];
  const times = [];
  for (let r = 0; r < repeats + 1; r++) {
    const t0 = process.hrtime.bigint();
    const [res] = await conn.call("TsIpcApi.XorData", [a, b]);
    const got = Buffer.from(res, "base64");
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (!got.equals(want)) throw new Error("wrong XorData result");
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

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
