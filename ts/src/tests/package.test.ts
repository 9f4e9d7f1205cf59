// The package as another project gets it: `npm pack` of this build, installed offline into a
// scratch project, then a child written in plain JavaScript (require and import) runs from it
// against a parent written here, and TypeScript files type-check against the installed types.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";
import { listenOnce, RawPeer, tempSocketPath } from "./helpers";

const run = promisify(execFile);
const kPackageRoot = join(__dirname, "..", "..");
const kPackageName = "velmor-ipc-child";

/** npm as `npm test` runs it (its own script), or the one on the path. */
function npm(args: string[], cwd: string): Promise<{ stdout: string; stderr: string }> {
  const cli = process.env["npm_execpath"];
  const env = { ...process.env, npm_config_update_notifier: "false" };
  if (cli !== undefined && cli.endsWith(".js")) return run(process.execPath, [cli, ...args], { cwd, env });
  return run("npm", args, { cwd, env });
}

// Made when the file loads, not in the hook: on a test runner that starts the tests before the
// hook has run (Node 18 before 18.17) they would otherwise write their files into the working
// directory.
const scratch = mkdtempSync(join(tmpdir(), "velmor-ts-pack-"));
const project = join(scratch, "project");
mkdirSync(project);

before(async () => {
  // The tests run from the build that `npm test` has just made, so packing must not build again.
  const packed = await npm(["pack", "--ignore-scripts", "--json", "--pack-destination", scratch], kPackageRoot);
  const [{ filename }] = JSON.parse(packed.stdout) as [{ filename: string }];
  writeFileSync(join(project, "package.json"), JSON.stringify({ name: "scratch", version: "1.0.0", private: true }));
  await npm(["install", "--offline", "--no-audit", "--no-fund", join(scratch, filename)], project);
});

after(() => rmSync(scratch, { recursive: true, force: true }));

test("package: ships the library and its types, without tests, the demo child or build state", () => {
  const dist = join(project, "node_modules", kPackageName, "dist");
  const files = readdirSync(dist);
  for (const f of ["ipc.js", "ipc.d.ts", "ipc.mjs", "ipc.d.mts", "connection.js", "connection.d.ts"]) {
    assert.ok(files.includes(f), `${f} is missing`);
  }
  assert.ok(!existsSync(join(dist, "tests")), "dist/tests is shipped");
  assert.ok(!files.some((f) => f.startsWith("index.") || f.startsWith("ts_ipc_api.")), "the demo child is shipped");
  assert.ok(!files.some((f) => f.endsWith(".tsbuildinfo")), "the build's own state is shipped");
});

// A child that publishes Echo and calls the parent's Div once through a typed declaration; the
// parent's error answer must arrive as the package's own RemoteError.
const kChildBody = `
class Echo {
  Twice(x) {
    return [x * 2];
  }
}
const Div = defineMethod("ParentIpcApi.Div", kIntegerResult);
void runChild(new EndpointRegistry().publish(new Echo()), {
  onConnected: async (conn) => {
    process.stdout.write("Div = " + (await Div.call(conn, 12, 3)) + "\\n");
    try {
      await Div.call(conn, 1, 0);
    } catch (e) {
      process.stdout.write((e instanceof RemoteError) + " " + e.message + "\\n");
    }
  },
});
`;

const kChildren = [
  {
    name: "require",
    file: "child.cjs",
    source: `"use strict";\nconst { defineMethod, EndpointRegistry, kIntegerResult, RemoteError, runChild } = require("${kPackageName}");\n${kChildBody}`,
    extra: "",
  },
  {
    name: "import",
    file: "child.mjs",
    source:
      `import { createRequire } from "node:module";\n` +
      `import { defineMethod, EndpointRegistry, kIntegerResult, RemoteError, runChild } from "${kPackageName}";\n` +
      // import and require in one process share one instance of the classes
      `process.stdout.write("same classes: " + (createRequire(import.meta.url)("${kPackageName}").RemoteError === RemoteError) + "\\n");\n` +
      kChildBody,
    extra: "same classes: true\n",
  },
];

const response = (id: number, result: string, error = ""): string =>
  `{"type":2,"id":${id},"method":"","args":null,"result":${result},"error":${JSON.stringify(error)}}`;

for (const c of kChildren) {
  test(`package: a child using ${c.name} runs against a parent`, async (t) => {
    writeFileSync(join(project, c.file), c.source);
    const { path, cleanup } = tempSocketPath();
    const { server, accepted } = listenOnce(path);
    await new Promise((resolve) => server.once("listening", resolve));
    const child = spawn(process.execPath, [c.file, "--ipc-socket", path], { cwd: project, stdio: ["ignore", "pipe", "pipe"] });
    t.after(() => {
      child.kill("SIGKILL");
      server.close();
      cleanup();
    });
    let out = "";
    let err = "";
    child.stdout.setEncoding("utf8").on("data", (s: string) => (out += s));
    child.stderr.setEncoding("utf8").on("data", (s: string) => (err += s));
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

    const peer = new RawPeer(await accepted);
    assert.equal(await peer.nextLine(), '{"type":1,"id":0,"method":"ParentIpcApi.Div","args":[12,3],"result":null,"error":""}');
    peer.send(response(0, "[4]"));
    assert.equal(await peer.nextLine(), '{"type":1,"id":1,"method":"ParentIpcApi.Div","args":[1,0],"result":null,"error":""}');
    peer.send(response(1, "[0]", "zero division"));
    peer.send('{"type":1,"id":0,"method":"Echo.Twice","args":[21],"result":null,"error":""}');
    assert.equal(await peer.nextLine(), response(0, "[42]"));
    peer.writer.end();
    assert.deepEqual(await exited, { code: 0, signal: null }, err);
    assert.equal(out, `${c.extra}Div = 4\ntrue remote error: zero division\n`);
    assert.equal(err, "");
  });
}

// Each file also holds mistakes the types must catch: an expected error that does not occur
// fails the check as surely as an unexpected one.
const kConsumerBody = `
const Div = defineMethod<[number, number], number>("ParentIpcApi.Div", kIntegerResult);
const XorData = defineMethod<[Buffer, Buffer], Buffer>("ParentIpcApi.XorData", kBytesResult);

export async function use(conn: Connection): Promise<number> {
  const bytes: Buffer = await XorData.callWith(conn, { timeoutMs: 1000, signal: AbortSignal.timeout(500) }, Buffer.alloc(1), Buffer.alloc(1));
  // @ts-expect-error a text where a number is declared
  await Div.call(conn, "12", 3);
  // @ts-expect-error the result is a number
  const wrong: string = await Div.call(conn, 12, 3);
  // @ts-expect-error a result type that does not give the declared result
  defineMethod<[], string>("P.M", kIntegerResult);
  try {
    return (await Div.call(conn, 12, 3)) + bytes.length + wrong.length;
  } catch (e) {
    if (e instanceof ConnectionError) {
      const code: ConnectionErrorCode = e.code;
      // @ts-expect-error not one of the codes
      const notACode: ConnectionErrorCode = "gone";
      return code === "timeout" ? -1 : notACode.length;
    }
    if (e instanceof RemoteError) return e.remoteMessage.length;
    throw e;
  }
}

export const registry: EndpointRegistry = new EndpointRegistry().publish({ Ping: (): HandlerResult => ["pong"] }, "Health");
`;

const kImports = `{ Connection, ConnectionError, defineMethod, EndpointRegistry, kBytesResult, kIntegerResult, RemoteError, type ConnectionErrorCode, type HandlerResult }`;

test("package: TypeScript type-checks against the installed types, for import and for require", async () => {
  writeFileSync(join(project, "consumer.mts"), `import ${kImports} from "${kPackageName}";\n${kConsumerBody}`);
  writeFileSync(join(project, "consumer.cts"), `import ${kImports} from "${kPackageName}";\n${kConsumerBody}`);
  writeFileSync(
    join(project, "tsconfig.json"),
    JSON.stringify({
      compilerOptions: {
        module: "node16",
        moduleResolution: "node16",
        target: "ES2022",
        lib: ["ES2022"],
        strict: true,
        noEmit: true,
        // The declarations themselves are the build's own, checked there; here what counts is
        // how the consumer's code fares against them.
        skipLibCheck: true,
        types: ["node"],
        typeRoots: [join(kPackageRoot, "node_modules", "@types")],
      },
      files: ["consumer.mts", "consumer.cts"],
    }),
  );
  const tsc = join(kPackageRoot, "node_modules", "typescript", "bin", "tsc");
  await run(process.execPath, [tsc, "-p", project, "--listFiles"], { cwd: project, maxBuffer: 16 << 20 }).then(
    ({ stdout }) => {
      // each file reached its own face of the package
      const files = stdout.split("\n");
      assert.ok(files.some((f) => f.endsWith(`/node_modules/${kPackageName}/dist/ipc.d.mts`)), "import reached ipc.d.mts");
      assert.ok(files.some((f) => f.endsWith(`/node_modules/${kPackageName}/dist/ipc.d.ts`)), "require reached ipc.d.ts");
    },
    (e: { stdout?: string }) => assert.fail(`tsc failed:\n${(e.stdout ?? "").split("\n").filter((l) => l.includes("error")).join("\n")}`),
  );
});
