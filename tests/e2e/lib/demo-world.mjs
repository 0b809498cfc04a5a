// The demo world (simulator, backfilled Prometheus, trace store) and the server, started by
// scripts/demo-world.sh on free loopback ports as scripts/demo.sh starts them, and an official
// SDK client connected to that server. Shared by the demo tour and the on-call questions, each
// of which starts one world for all its cases.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {spawn} from 'node:child_process';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {binaryPath, freePort, portAccepts, withDeadline} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, '..', '..', '..', 'scripts', 'demo-world.sh');

export const SENSORS = ['10.10.0.11', '10.10.0.12', '10.20.0.21', '10.20.0.22'];

// Starts the world with its state in dir and resolves with its ports once the script says it
// is ready. proxyToken: put both stores behind the authenticating proxy with that token.
export async function startWorld(dir, {proxyToken = undefined} = {}) {
  const ports = {
    DEMO_MCP_PORT: await freePort(),
    DEMO_PROMETHEUS_PORT: await freePort(),
    DEMO_JAEGER_PORT: await freePort(),
    DEMO_METRICS_PORT: await freePort(),
  };
  if (proxyToken) ports.DEMO_PROXY_PORT = await freePort();
  const env = {...process.env, ...Object.fromEntries(Object.entries(ports).map(([k, v]) => [k, String(v)]))};
  Object.assign(env, {
    DEMO_DIR: dir,
    DEMO_BUILD: path.dirname(binaryPath()),
    DEMO_SCRAPE_INTERVAL: '1s',
    DEMO_HISTORY_STEP: '300',  // fewer samples load faster; range queries use 5m steps
  });
  if (proxyToken) env.DEMO_STORE_TOKEN = proxyToken;
  const proc = spawn('bash', [script], {env, stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => proc.once('close', (code, signal) => resolve({code, signal})));
  const ready = new Promise((resolve, reject) => {
    const check = setInterval(() => {
      if (/demo: ready in \d+s/.test(out)) {
        clearInterval(check);
        resolve();
      }
    }, 100);
    exited.then((e) => {
      clearInterval(check);
      reject(new Error(`demo-world.sh ended (${JSON.stringify(e)}):\n${out}`));
    });
  });
  try {
    await withDeadline(ready, 150000, 'demo world ready');
  } catch (e) {
    proc.kill('SIGTERM');
    throw new Error(`${e.message}\n${out}`);
  }
  return {proc, exited, ports, dir, output: () => out};
}

// The Unix second the world was first started, which its incidents are placed from.
export function worldAnchor(dir) {
  return Number(readFileSync(path.join(dir, 'anchor'), 'utf8'));
}

// Stops the world and resolves with the ports that still accept connections (none when
// everything it started has stopped with it).
export async function stopWorld(world) {
  world.proc.kill('SIGTERM');
  await withDeadline(world.exited, 30000, 'demo-world.sh stop');
  const open = [];
  for (const port of Object.values(world.ports)) {
    if (await portAccepts(port)) open.push(port);
  }
  return open;
}

// An official SDK client session with the server on the loopback port.
export async function connectClient(port, name) {
  const client = new Client({name, version: '1.0.0'});
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
  return client;
}
