// The scale-out recipe as shipped: nginx with deploy/nginx/tapwire-mcp.conf (only its ports
// changed) in front of three replicas in stateless mode, driven by several SDK clients at
// once with a mixed workload, while one replica is killed with SIGKILL part-way through.
// A call that was on the killed replica may fail once; its retry, and every call started
// after the kill, must succeed. Then a rolling restart (SIGTERM, wait, start again) of every
// replica under the same workload must fail no call at all. Prints the calls, each replica's
// share (from nginx's access log) and latencies.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import net from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {performance} from 'node:perf_hooks';
import {after, before, test} from 'node:test';
import {setTimeout as sleep} from 'node:timers/promises';
import {fileURLToPath} from 'node:url';

import {startStores} from './lib/fake-stores.mjs';
import {freePort, request, startServer, withDeadline} from './lib/harness.mjs';
import {percentile} from './lib/session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const RECIPE = path.join(here, '..', '..', 'deploy', 'nginx', 'tapwire-mcp.conf');

const REPLICAS = 3;
const CLIENTS = 6;
// Each round holds a 2 s call, so the workload lasts about ROUNDS * 2 s: long enough for nginx
// to try the killed replica again once its fail_timeout (10 s) has passed, and pass the
// request on after the failed connect.
const ROUNDS = 10;
// A call that gets no answer within this long has failed (the SDK client does not notice a
// stream cut mid-answer; it waits for its timeout). The slowest call here takes 2 s.
const CALL_TIMEOUT_MS = 10000;

// One round of a client's workload: tool calls of several tools, a resource read, a prompt,
// and a call the store answers late (2 s), so that calls are in flight when the replica dies.
const ROUND = [
  {name: 'ping', run: (c) => c.callTool({name: 'ping', arguments: {}}, undefined, opts())},
  {
    name: 'query_metrics',
    run: (c) =>
        c.callTool({name: 'query_metrics', arguments: {query: 'load_ok'}}, undefined, opts()),
  },
  {
    name: 'search_traces',
    run: (c) => c.callTool(
        {name: 'search_traces', arguments: {tapwire: 'svc-ok', limit: 5}}, undefined, opts()),
  },
  {name: 'catalog', run: (c) => c.readResource({uri: 'catalog://metrics'}, opts())},
  {name: 'prompt', run: (c) => c.getPrompt({name: 'how_to_query'}, opts())},
  {
    name: 'slow query',
    run: (c) =>
        c.callTool({name: 'query_metrics', arguments: {query: 'load_delay'}}, undefined, opts()),
  },
];

function opts() {
  return {timeout: CALL_TIMEOUT_MS};
}

// What a successful answer of each kind looks like.
function checkAnswer(op, res) {
  if (op.name === 'catalog') {
    if (!res.contents?.[0]?.text?.includes('tapwire_info')) throw new Error('catalog text missing');
  } else if (op.name === 'prompt') {
    if (!res.messages?.[0]?.content?.text) throw new Error('prompt text missing');
  } else if (res.isError) {
    throw new Error(`tool error: ${res.content?.[0]?.text}`);
  } else if (!res.structuredContent) {
    throw new Error('no structuredContent');
  }
}

async function portAccepts(port) {
  return new Promise((resolve) => {
    const sock = net.connect({host: '127.0.0.1', port});
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

// The recipe with the test's ports: its upstream servers become the replicas and it listens
// on loopback. Everything else is the file as shipped.
function templatedRecipe(replicaPorts, nginxPort) {
  let text = readFileSync(RECIPE, 'utf8');
  let n = 0;
  text = text.replace(/^(\s*)server 127\.0\.0\.1:\d+ /gm, (_, indent) => {
    const port = replicaPorts[n++];
    return `${indent}server 127.0.0.1:${port} `;
  });
  assert.equal(n, replicaPorts.length, 'the recipe lists one upstream server per replica');
  const listen = /^(\s*)listen 8090;$/m;
  assert.match(text, listen);
  return text.replace(listen, `$1listen 127.0.0.1:${nginxPort};`);
}

async function startNginx(dir, replicaPorts) {
  const port = await freePort();
  writeFileSync(path.join(dir, 'tapwire-mcp.conf'), templatedRecipe(replicaPorts, port));
  const conf = `
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 512; }
http {
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  log_format scaleout '$msec $status "$upstream_addr" "$upstream_status" $request_time';
  access_log ${dir}/access.log scaleout;
  include ${dir}/tapwire-mcp.conf;
}
`;
  writeFileSync(path.join(dir, 'nginx.conf'), conf);
  // Started as root, nginx's workers run as nobody and must reach their temporary files.
  if (process.getuid?.() === 0) chmodSync(dir, 0o755);
  const proc = spawn(
      'nginx',
      [
        '-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log'), '-g',
        'daemon off;'
      ],
      {stdio: ['ignore', 'pipe', 'pipe']});
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  let exited = null;
  const exit = new Promise((resolve) => proc.once('close', (code) => resolve((exited = code))));
  proc.once('error', (e) => (stderr += String(e)));
  const deadline = Date.now() + 10000;
  while (!(await portAccepts(port))) {
    if (exited !== null || Date.now() > deadline) {
      let log = '';
      try {
        log = readFileSync(path.join(dir, 'error.log'), 'utf8');
      } catch {
      }
      proc.kill('SIGKILL');
      throw new Error(`nginx did not start (exit ${exited}): ${stderr}\n${log}`);
    }
    await sleep(50);
  }
  return {
    port,
    url: `http://127.0.0.1:${port}/mcp`,
    async stop() {
      if (exited === null) {
        proc.kill('SIGTERM');
        await withDeadline(exit, 5000, 'nginx stop').catch(() => proc.kill('SIGKILL'));
      }
    },
  };
}

// The requests in nginx's access log: upstream_addr lists every replica tried for a request,
// the last one answered it.
function accessLog(dir) {
  const entries = [];
  for (const line of readFileSync(path.join(dir, 'access.log'), 'utf8').split('\n')) {
    const m = /^(\S+) (\d+) "([^"]*)" "([^"]*)" (\S+)$/.exec(line);
    if (!m) continue;
    const tried = m[3].split(', ');
    // Logged when the request ends; it started request_time earlier.
    const start = (Number(m[1]) - Number(m[5])) * 1000;
    entries.push({start, status: Number(m[2]), tried, last: tried.at(-1)});
  }
  return entries;
}

let dir;
let stores;
let replicas = [];
let nginx;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'tapwire-scaleout-'));
  stores = await startStores();
  for (let i = 0; i < REPLICAS; i++) {
    replicas.push(await startServer({
      MCP_STATELESS: 'true',
      MCP_PROMETHEUS_ADDR: stores.prometheus.url,
      MCP_JAEGER_ADDR: stores.jaeger.url,
    }));
  }
  nginx = await startNginx(dir, replicas.map((r) => r.port));
});

after(async () => {
  await nginx?.stop();
  for (const r of replicas) await r.stop();
  await stores?.prometheus.close();
  await stores?.jaeger.close();
  if (dir) rmSync(dir, {recursive: true, force: true});
});

test(
    'stateless replicas behind nginx: a killed replica costs at most one try of a call',
    {timeout: 60000}, async () => {
      // Through nginx, without sessions: no session id, and no GET stream.
      const get = await request(nginx.port, {headers: {Accept: 'text/event-stream'}});
      assert.equal(get.status, 405);
      assert.equal(get.headers.allow, 'POST');

      const clients = [];
      for (let i = 0; i < CLIENTS; i++) {
        const transport = new StreamableHTTPClientTransport(new URL(nginx.url));
        const client = new Client({name: `scaleout-${i}`, version: '1.0.0'});
        await client.connect(transport);
        assert.equal(transport.sessionId, undefined);
        clients.push(client);
      }

      const total = CLIENTS * ROUNDS * ROUND.length;
      const calls = [];  // {op, start, ms, firstError, retried, retryError}
      let done = 0;
      let slowInFlight = 0;
      let killSentAt = null;
      let killedAt = null;
      const victim = replicas[1];
      const started = Date.now();

      // One call with at most one retry.
      async function run(client, op) {
        const call = {
          op: op.name,
          start: Date.now(),
          ms: 0,
          firstError: null,
          failedAt: 0,
          retryError: null
        };
        calls.push(call);
        if (op.name === 'slow query') slowInFlight++;
        try {
          const t0 = performance.now();
          try {
            checkAnswer(op, await op.run(client));
            call.ms = performance.now() - t0;
          } catch (e) {
            call.firstError = e.message.replace(/\s+/g, ' ').slice(0, 100);
            call.failedAt = Date.now();
            try {
              checkAnswer(op, await op.run(client));
            } catch (e2) {
              call.retryError = e2.message;
            }
          }
        } finally {
          if (op.name === 'slow query') slowInFlight--;
          done++;
        }
      }

      const workers = clients.map(async (client, i) => {
        for (let round = 0; round < ROUNDS; round++) {
          // Clients start their rounds at different places so that slow calls overlap the rest.
          for (let k = 0; k < ROUND.length; k++) await run(client, ROUND[(k + i) % ROUND.length]);
        }
      });

      // The kill: a quarter of the way through, while slow calls are in flight.
      const killer = (async () => {
        while (done < total / 4 || slowInFlight < 3) await sleep(5);
        killSentAt = Date.now();
        victim.proc.kill('SIGKILL');
        await victim.exit;
        killedAt = Date.now();
      })();

      await withDeadline(Promise.all(workers), 50000, 'the workload');
      await killer;
      const wallMs = Date.now() - started;
      for (const c of clients) await c.close().catch(() => {});

      const failedOnce = calls.filter((c) => c.firstError !== null);
      const failedTwice = calls.filter((c) => c.retryError !== null);
      const failedAfterKill = failedOnce.filter((c) => c.start >= killedAt);
      // Only a call that was under way when the replica died may have failed.
      const failedOtherwise =
          failedOnce.filter((c) => c.start >= killedAt || c.failedAt < killSentAt);
      const log = accessLog(dir);
      const share = new Map(replicas.map((r) => [`127.0.0.1:${r.port}`, 0]));
      for (const e of log) share.set(e.last, (share.get(e.last) ?? 0) + 1);
      const connectRetries = log.filter((e) => e.tried.length > 1).length;
      const fast =
          calls.filter((c) => c.firstError === null && c.op !== 'slow query').map((c) => c.ms);
      const slow =
          calls.filter((c) => c.firstError === null && c.op === 'slow query').map((c) => c.ms);

      console.log(`scale-out: ${calls.length} calls by ${CLIENTS} clients through nginx to ${
          REPLICAS} replicas in ${wallMs} ms; replica on port ${victim.port} killed after ${
          killedAt - started} ms`);
      console.log(`  failed once and retried: ${failedOnce.length} (${
              [...new Set(failedOnce.map((c) => c.firstError))].join('; ') || 'none'})`);
      console.log(`  failed on retry: ${failedTwice.length}; failed after the kill: ${
          failedAfterKill
              .length}; requests nginx passed to the next replica after a failed connect: ${
          connectRetries}`);
      console.log(`  HTTP requests per replica (nginx access log, ${log.length} in all): ${
              [...share]
                  .map(
                      ([addr, n]) =>
                          `${addr}${addr.endsWith(`:${victim.port}`) ? ' (killed)' : ''} ${n} (${
                              (100 * n / log.length).toFixed(0)}%)`)
                  .join(', ')}`);
      console.log(`  latency of calls answered at once: p50 ${
          percentile(fast, 50).toFixed(1)} ms, p99 ${percentile(fast, 99).toFixed(1)} ms (${
          fast.length}); slow store calls p50 ${percentile(slow, 50).toFixed(0)} ms, p99 ${
          percentile(slow, 99).toFixed(0)} ms (${slow.length})`);

      assert.equal(calls.length, total);
      assert.ok(killedAt !== null, 'the replica was killed');
      assert.deepEqual(
          failedTwice.map((c) => `${c.op}: ${c.retryError}`), [], 'a retried call must succeed');
      assert.deepEqual(
          failedOtherwise.map((c) => `${c.op}: ${c.firstError}`), [],
          'only a call under way when the replica died may fail, and only once');
      for (const [addr, n] of share) assert.ok(n > 0, `replica ${addr} served nothing`);
      // The dead replica was tried again after its fail_timeout, and nginx passed on what it
      // could not connect to without the client seeing anything.
      assert.ok(connectRetries > 0, 'nginx never passed a request on after a failed connect');
      assert.ok(
          log.filter((e) => e.start > killedAt).every((e) => e.status === 200 || e.status === 202),
          'nginx answered an error after the kill');
    });

test(
    'a rolling restart of every replica behind nginx fails no call', {timeout: 120000},
    async () => {
      const clients = [];
      for (let i = 0; i < CLIENTS; i++) {
        const transport = new StreamableHTTPClientTransport(new URL(nginx.url));
        const client = new Client({name: `rolling-${i}`, version: '1.0.0'});
        await client.connect(transport);
        clients.push(client);
      }
      const env = {
        MCP_STATELESS: 'true',
        MCP_PROMETHEUS_ADDR: stores.prometheus.url,
        MCP_JAEGER_ADDR: stores.jaeger.url,
      };
      // The replica the first test killed comes back first, on its own port.
      for (let i = 0; i < replicas.length; i++) {
        if (replicas[i].exited !== null)
          replicas[i] = await startServer(env, {port: replicas[i].port});
      }

      const calls = [];  // {op, ms, error}
      let restarting = true;
      let slowInFlight = 0;
      const restarts = [];
      const workers = clients.map(async (client, i) => {
        for (let k = i; restarting; k++) {
          const op = ROUND[k % ROUND.length];
          const call = {op: op.name, error: null, ms: 0};
          calls.push(call);
          if (op.name === 'slow query') slowInFlight++;
          const t0 = performance.now();
          try {
            checkAnswer(op, await op.run(client));
          } catch (e) {
            call.error = e.message.replace(/\s+/g, ' ').slice(0, 160);
          }
          call.ms = performance.now() - t0;
          if (op.name === 'slow query') slowInFlight--;
        }
      });
      // nginx leaves out a replica whose connect failed (its listener closed) for
      // fail_timeout: the next one is stopped only once the last is back in the rotation, as
      // an operator's rolling restart waits for each replica to be taken again.
      const failTimeoutMs = 1000 * Number(/fail_timeout=(\d+)s/.exec(readFileSync(RECIPE, 'utf8'))[1]);
      const restarter = (async () => {
        for (let i = 0; i < replicas.length; i++) {
          // Calls of every kind, slow ones too, are under way.
          await sleep(i === 0 ? 1500 : failTimeoutMs + 1000);
          // Slow calls on every replica, round-robin willing.
          while (slowInFlight < CLIENTS - 1) await sleep(5);
          const old = replicas[i];
          const t0 = Date.now();
          old.proc.kill('SIGTERM');
          const exit = await old.waitExit(30000);
          const stoppedMs = Date.now() - t0;
          replicas[i] = await startServer(env, {port: old.port});
          restarts.push({
            port: old.port,
            exit,
            stoppedMs,
            downMs: Date.now() - t0,
            stopped: /msg="server stopped"/.test(old.stderrText),
            log: old.stderrText
          });
        }
        await sleep(1500);
        restarting = false;
      })();
      await withDeadline(restarter, 100000, 'the rolling restart');
      await withDeadline(Promise.all(workers), 20000, 'the workload');
      for (const c of clients) await c.close().catch(() => {});

      const failed = calls.filter((c) => c.error !== null);
      const slow = calls.filter((c) => c.error === null && c.op === 'slow query');
      console.log(`rolling restart: ${calls.length} calls by ${CLIENTS} clients (${
          slow.length} slow ones) while ${restarts.length} replicas stopped and started again: ${
          failed.length} failed`);
      for (const r of restarts) {
        console.log(`  replica :${r.port}: exit ${r.exit.code} ${r.stoppedMs} ms after SIGTERM, ` +
                    `serving again after ${r.downMs} ms`);
      }
      assert.deepEqual(failed.map((c) => `${c.op}: ${c.error}`), [], 'no call may fail');
      for (const r of restarts) {
        assert.deepEqual(r.exit, {code: 0, signal: null}, r.log);
        assert.ok(r.stopped, `no "server stopped" line: ${r.log}`);
      }
      assert.ok(slow.length > 0, 'no slow call ran during the restarts');
    });
