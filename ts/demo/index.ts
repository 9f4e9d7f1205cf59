// The demo child: publishes "TsIpcApi", calls the parent's Div once, then serves calls until the
// parent closes the connection or sends SIGINT.
//
// Run by the parent as: node ts/dist/index.js --ipc-socket <path>

import { EndpointRegistry, runChild } from "velmor-ipc-child";
import { TsIpcApi } from "./ts_ipc_api";

const registry = new EndpointRegistry().publish(new TsIpcApi());

void runChild(registry, {
  onConnected: async (conn) => {
    try {
      const result = await conn.call("ParentIpcApi.Div", [12, 3]);
      const quotient = result?.[0];
      if (typeof quotient !== "number") throw new Error(`unexpected result ${JSON.stringify(result)}`);
      process.stdout.write(`call result ts->parent Div = ${quotient}\n`);
    } catch (e) {
      process.stderr.write(`call ts->parent Div failed: ${e instanceof Error ? e.message : String(e)}\n`);
    }
  },
});
