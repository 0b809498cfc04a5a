// Load and fault test of the real binary: 200 sessions of mixed calls against Prometheus and
// Jaeger stand-ins that answer late, never, garbled, cut short or not at all. The server
// must keep answering protocol pings quickly, stay within a few threads, end every hung
// call at its limit with the deadline error, let go of every store connection and of the
// memory the load took, refuse calls beyond MCP_MAX_CALLS at once, drop a client that stops
// reading, and stop gracefully on SIGTERM. Figures are printed
// so they can be quoted; everything is bounded in time and stays on loopback.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import {performance} from 'node:perf_hooks';
import {after, before, describe, test} from 'node:test';
import {setTimeout as sleep} from 'node:timers/promises';
import {Worker} from 'node:worker_threads';

import {
  openStream,
  portAccepts,
  POST_HEADERS,
  request,
  startServer,
  withDeadline
} from './lib/harness.mjs';
import {cpuSeconds, fdCount, runQueueWaitMs, Sampler, socketsTo, status} from './lib/procstat.mjs';
import {percentile, pingSeries, resultText, Session} from './lib/session.mjs';

const SESSIONS = 200;
const WARMUP_MS = 3000;
const LOAD_MS = 16000;
const LIMIT_MS = 3000;          // MCP_PROMETHEUS_TIMEOUT
const JAEGER_LIMIT_MS = 8000;   // MCP_JAEGER_TIMEOUT, below its default so the test sees it
const MARGIN_MS = 1500;         // how late a hung call may end, on a busy machine
const MAX_THREADS = 12;
const RSS_SLACK = 2 * 1024 * 1024;
// Under ASan freed memory waits in quarantine, so RSS says nothing about the server's own
// keeping of memory, and every allocation costs several times its plain price, which ping
// latency under load shows more than the event loop's design: both are printed, not judged.
const SANITIZED = process.env.TAPWIRE_SANITIZE === '1';
const PING_RATIO = 10;
const MAX_CALLS = 64;
const HEADERS_DEADLINE =
    'context deadline exceeded (Client.Timeout exceeded while awaiting headers)';

const MB = (bytes) => (bytes / (1024 * 1024)).toFixed(1) + ' MB';
const ms = (v) => v.toFixed(2) + ' ms';

// A worker that holds the fake stores or drives the load (lib/load-worker.mjs).
class LoadWorker {
  constructor(role) {
    this.worker =
        new Worker(new URL('./lib/load-worker.mjs', import.meta.url), {workerData: {role}});
    this.nextId = 1;
    this.waiting = new Map();
    this.worker.on('message', (msg) => {
      const w = this.waiting.get(msg.id);
      this.waiting.delete(msg.id);
      if (msg.error) {
        w?.reject(new Error(msg.error));
      } else {
        w?.resolve(msg);
      }
    });
    const fail = (e) => {
      for (const w of this.waiting.values()) w.reject(e);
      this.waiting.clear();
    };
    this.worker.on('error', (e) => fail(new Error(`${role} worker: ${e.stack ?? e}`)));
    this.worker.on('exit', (code) => fail(new Error(`${role} worker exited (${code})`)));
  }

  ask(type, body = {}, timeoutMs = 10000) {
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.waiting.set(id, {resolve, reject}));
    this.worker.postMessage({id, type, ...body});
    return withDeadline(answer, timeoutMs, `load worker: ${type}`);
  }

  async close() {
    await this.ask('close').catch(() => {});
    await this.worker.terminate();
  }
}

// Waits until check() holds, polling every 50 ms; fails after timeoutMs.
async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(50);
  }
}

function pingFigures(latencies) {
  return {
    n: latencies.length,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    max: Math.max(...latencies)
  };
}

// A search the trace store never answers, cancelled by the client after it reached the
// store: the request's stream must end at once with no answer, and the server must close its
// connection to the store at once.
async function cancelHungSearch(port, worker) {
  const session = await new Session(port, {sockets: 2}).open();
  try {
    const id = 'hung-search';
    const call =
        session.tool('search_traces', {tapwire: 'svc-stall-cancel'}, {id, timeoutMs: 10000});
    await until(
        async () => (await worker.ask('state', {key: 'svc-stall-cancel'})).jaeger.heldOf.length > 0,
        5000, 'hung search at the store');
    const cancelled = performance.now();
    const cancelledAt = Date.now();
    await session.notify('notifications/cancelled', {requestId: id, reason: 'load test'});
    const res = await call;
    const endedMs = performance.now() - cancelled;
    let closedMs = NaN;
    await until(async () => {
      const [h] = (await worker.ask('state', {key: 'svc-stall-cancel'})).jaeger.heldOf;
      if (h?.closedAt == null) return false;
      closedMs = h.closedAt - cancelledAt;
      return true;
    }, 3000, 'store connection of the cancelled search closed');
    return {res, endedMs, closedMs};
  } finally {
    await session.close();
  }
}

// A client that sends requests and never reads an answer: count tools/list requests
// pipelined on one connection, which stays open for as long as the server keeps it.
function stopReading(port, sid, count) {
  const sock = net.connect({host: '127.0.0.1', port});
  sock.pause();  // nothing is read: the answers pile up in the kernel, then in the server
  sock.on('error', () => {});
  const body = JSON.stringify({jsonrpc: '2.0', id: 1, method: 'tools/list'});
  const head = Object.entries({
    ...POST_HEADERS,
    Host: `127.0.0.1:${port}`,
    'Mcp-Session-Id': sid,
    'MCP-Protocol-Version': '2025-11-25',
    'Content-Length': Buffer.byteLength(body)
  }).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  const one = `POST /mcp HTTP/1.1\r\n${head}\r\n${body}`;
  sock.once('connect', () => sock.write(one.repeat(count)));
  return sock;
}

describe('tapwire-mcp under load against misbehaving stores', () => {
  let storeWorker;
  let clients;
  let pinger;
  let stores;
  before(async () => {
    storeWorker = new LoadWorker('stores');
    clients = new LoadWorker('clients');
    pinger = new LoadWorker('pinger');
    stores = await storeWorker.ask('stores');
  });
  after(async () => {
    await pinger?.close();
    await clients?.close();
    await storeWorker?.close();
  });

  const storePorts = () => [stores.prometheus, stores.jaeger].map((u) => Number(new URL(u).port));

  test(`${SESSIONS} sessions of mixed calls: pings stay quick, resources come back`, async () => {
    const server = await startServer({
      MCP_PROMETHEUS_ADDR: stores.prometheus,
      MCP_JAEGER_ADDR: stores.jaeger,
      MCP_PROMETHEUS_TIMEOUT: `${LIMIT_MS / 1000}s`,
      MCP_JAEGER_TIMEOUT: `${JAEGER_LIMIT_MS / 1000}s`,
    });
    const pid = server.proc.pid;
    const sampler = new Sampler(pid, {listenPorts: storePorts()});
    const opened = [];
    try {
      const loadArgs =
          {port: server.port, sessions: SESSIONS, limitMs: LIMIT_MS, marginMs: MARGIN_MS};
      const warm = (await clients.ask('load', {...loadArgs, durationMs: WARMUP_MS}, 30000)).stats;
      console.log(
          `warm-up: ${warm.calls} calls, faults ${warm.faultCount}, slowest call by kind ` +
          `(ms): ${JSON.stringify(warm.slowest)}, store accept queue peak ` +
          `${sampler.peak.acceptQueue}`);
      assert.deepEqual(warm.faults, [], `warm-up faults (${warm.faultCount})`);
      // The server gives back freed memory once its heap has been quiet for two looks, two
      // seconds apart: the baseline is taken after that.
      await sleep(5000);
      const base = {...status(pid), fds: fdCount(pid)};

      const hangSession = await new Session(server.port).open();
      opened.push(hangSession);
      // How long the server's threads wait for a CPU, per second: at rest and under load.
      const waitRate = async (during) => {
        const [w0, t0] = [runQueueWaitMs(pid), performance.now()];
        const out = await during();
        return [out, (runQueueWaitMs(pid) - w0) / ((performance.now() - t0) / 1000)];
      };
      const [idle, idleWait] = await waitRate(
          () => pinger.ask('pings', {port: server.port, count: 300, gapMs: 5}, 30000));

      const cpuBefore = cpuSeconds(pid);
      const waitBefore = runQueueWaitMs(pid);
      const loadStarted = performance.now();
      const loadRun = clients.ask('load', {...loadArgs, durationMs: LOAD_MS}, LOAD_MS + 30000);
      loadRun.catch(() => {});
      const pings = pinger.ask('pings', {port: server.port, gapMs: 20}, LOAD_MS + 40000);
      pings.catch(() => {});
      // One search the trace store never answers runs through the load to the store's limit.
      const hungSearch = hangSession.tool(
          'search_traces', {tapwire: 'svc-stall'}, {timeoutMs: JAEGER_LIMIT_MS + 10000});
      hungSearch.catch(() => {});
      await sleep(1000);
      const cancel = await cancelHungSearch(server.port, storeWorker);
      const stats = (await loadRun).stats;
      const loadSeconds = (performance.now() - loadStarted) / 1000;
      const cpuLoad = (cpuSeconds(pid) - cpuBefore) / loadSeconds;
      const loadWait = (runQueueWaitMs(pid) - waitBefore) / loadSeconds;
      await pinger.ask('stopPings');
      const busy = await pings;
      const search = await hungSearch;
      const left = Date.now();
      await hangSession.close();

      // Idle again: more pings for the idle figure, so that it covers the machine's state
      // both before and after the load.
      const idleAfter =
          await pinger.ask('pings', {port: server.port, count: 250, gapMs: 10}, 30000);
      const idleAll = [...idle.latencies, ...idleAfter.latencies];

      // The clients have gone: no exchange with a store may be left under way, and the server
      // must hold no socket the store has closed. Idle connections stay pooled for the next
      // calls (closed after 90 s idle), so they are counted, not refused.
      await sleep(Math.max(0, left + 5000 - Date.now()));
      const [promPort, jaegerPort] = storePorts();
      const socks = socketsTo(pid, [promPort, jaegerPort]);
      const storeState = await storeWorker.ask('state');
      let after = {...status(pid), fds: fdCount(pid)};
      for (let i = 0; i < 10 && !SANITIZED && after.rss > base.rss + RSS_SLACK; i++) {
        await sleep(500);
        after = {...status(pid), fds: fdCount(pid)};
      }
      const peak = sampler.stop();

      const idleF = pingFigures(idleAll);
      const busyF = pingFigures(busy.latencies);
      console.log([
        `load: ${stats.sessions} sessions for ${LOAD_MS / 1000} s, ${stats.calls} calls ` +
            `(warm-up ${warm.calls}), faults ${stats.faultCount}`,
        `calls by kind: ${JSON.stringify(stats.byKind)}`,
        'errors by kind:',
        ...Object.entries(stats.errors).sort().map(([k, n]) => `  ${n} x ${k}`),
        `slowest call by kind (ms): ${JSON.stringify(stats.slowest)}`,
        `stores: delayed answers left at most ${storeState.prometheus.lateMs}/` +
            `${storeState.jaeger.lateMs} ms late, at most ${peak.acceptQueue} connections ` +
            `waited to be accepted`,
        `hung calls: ${stats.hung.count}, ended after ${stats.hung.minMs.toFixed(0)}-` +
            `${stats.hung.maxMs.toFixed(0)} ms (limit ${LIMIT_MS} ms)`,
        `hung search: ended after ${search.ms.toFixed(0)} ms (limit ${JAEGER_LIMIT_MS} ms); ` +
            `cancelled search: stream ended ${cancel.endedMs.toFixed(0)} ms, store ` +
            `connection closed ${cancel.closedMs.toFixed(0)} ms after the cancel`,
        `ping idle: n=${idleF.n} p50 ${ms(idleF.p50)} p99 ${ms(idleF.p99)} max ${ms(idleF.max)}`,
        `ping load: n=${busyF.n} p50 ${ms(busyF.p50)} p99 ${ms(busyF.p99)} max ${ms(busyF.max)}` +
            ` (p99 ratio ${(busyF.p99 / idleF.p99).toFixed(1)}, failed ${busy.failures.length})`,
        `server CPU under load: ${(cpuLoad * 100).toFixed(0)}% of one core; its threads ` +
            `waited for a CPU ${idleWait.toFixed(0)} ms/s at rest, ${loadWait.toFixed(0)} ` +
            `ms/s under load`,
        `threads: ${base.threads} at rest, peak ${peak.threads}; fds: ${base.fds} at rest, ` +
            `peak ${peak.fds}, ${after.fds} after`,
        `RSS: ${MB(base.rss)} after warm-up, peak ${MB(peak.rss)}, ${MB(after.rss)} after ` +
            `(${((after.rss - base.rss) / 1024).toFixed(0)} kB)`,
        `store connections 5 s after the clients left: prometheus ` +
            `${JSON.stringify(socks[promPort])} (store sees ${storeState.prometheus.open} open, ` +
            `${storeState.prometheus.busy} with a request), jaeger ` +
            `${JSON.stringify(socks[jaegerPort])} (store sees ${storeState.jaeger.open} open, ` +
            `${storeState.jaeger.busy} with a request)`,
      ].join('\n'));

      assert.equal(server.exited, null, `the server ended: ${server.stderrText}`);
      assert.deepEqual(stats.faults, [], `faults under load (${stats.faultCount})`);
      assert.ok(stats.sessions === SESSIONS && stats.calls > SESSIONS * 5, 'too little load');
      assert.deepEqual([...idle.failures, ...idleAfter.failures], [], 'idle pings failed');
      assert.deepEqual(busy.failures, [], 'pings under load failed');
      if (!SANITIZED) {
        assert.ok(
            busyF.p99 <= PING_RATIO * idleF.p99,
            `ping p99 under load ${ms(busyF.p99)} > ${PING_RATIO} x idle ${ms(idleF.p99)}`);
      }
      assert.ok(peak.threads <= MAX_THREADS, `peak threads ${peak.threads} > ${MAX_THREADS}`);

      assert.equal(search.status, 200);
      assert.equal(search.message?.result?.isError, true, JSON.stringify(search.message));
      assert.ok(resultText(search.message).includes(HEADERS_DEADLINE), resultText(search.message));
      assert.ok(
          search.ms >= JAEGER_LIMIT_MS - 50 && search.ms <= JAEGER_LIMIT_MS + MARGIN_MS,
          `hung search ended after ${search.ms.toFixed(0)} ms`);
      assert.equal(cancel.res.status, 200);
      assert.equal(cancel.res.message, undefined, 'a cancelled request is not answered');
      assert.ok(
          cancel.endedMs < 1000, `cancelled request's stream ended after ${cancel.endedMs} ms`);
      assert.ok(
          cancel.closedMs < 1000, `store connection closed ${cancel.closedMs} ms after cancel`);

      for (const [port, store] of [[promPort, 'prometheus'], [jaegerPort, 'jaeger']]) {
        assert.equal(storeState[store].busy, 0, `${store}: exchanges left under way`);
        assert.deepEqual(socks[port].other, {}, `${store}: sockets left in closing states`);
        assert.equal(
            socks[port].established, storeState[store].open,
            `${store}: the server holds connections the store has let go`);
      }
      if (!SANITIZED) {
        assert.ok(
            after.rss <= base.rss + RSS_SLACK,
            `RSS ${MB(after.rss)} not back within ${MB(RSS_SLACK)} of ${MB(base.rss)}`);
      }
    } finally {
      sampler.stop();
      for (const s of opened) await s.close();
      await server.stop();
    }
  });

  test(`calls beyond MCP_MAX_CALLS=${MAX_CALLS} are refused at once while pings work`, async () => {
    const server = await startServer({
      MCP_PROMETHEUS_ADDR: stores.prometheus,
      MCP_JAEGER_ADDR: stores.jaeger,
      MCP_PROMETHEUS_TIMEOUT: `${LIMIT_MS / 1000}s`,
      MCP_MAX_CALLS: String(MAX_CALLS),
    });
    const sessions = [];
    try {
      for (let i = 0; i < 8; i++)
        sessions.push(await new Session(server.port, {sockets: 16}).open());
      const key = 'load_stall_cap';
      const held = [];
      for (let i = 0; i < MAX_CALLS; i++) {
        held.push(sessions[i % 8].tool('query_metrics', {query: key}, {timeoutMs: 15000}));
      }
      for (const h of held) h.catch(() => {});
      await until(
          async () => (await storeWorker.ask('state', {key})).prometheus.held === MAX_CALLS, 5000,
          `${MAX_CALLS} calls at the store`);

      const extra = [];
      for (let i = 0; i < 4; i++) {
        extra.push(sessions[i].tool('ping', {}));
        extra.push(sessions[i].tool('query_metrics', {query: 'load_ok'}));
        extra.push(sessions[i].call('resources/read', {uri: 'infra://tapwires'}));
      }
      const probe = await new Session(server.port).open();
      sessions.push(probe);
      const pings = await pingSeries(probe, {count: 20, gapMs: 10});
      const refused = await Promise.all(extra);
      const ended = await Promise.all(held);
      const afterwards = await sessions[0].tool('query_metrics', {query: 'load_ok'});

      const slowest = Math.max(...refused.map((r) => r.ms));
      const heldMs = ended.map((r) => r.ms);
      console.log(
          `cap ${MAX_CALLS}: ${refused.length} extra calls refused within ` +
          `${slowest.toFixed(1)} ms; ${pings.latencies.length} pings meanwhile, p99 ` +
          `${ms(percentile(pings.latencies, 99))}; held calls ended after ` +
          `${Math.min(...heldMs).toFixed(0)}-${Math.max(...heldMs).toFixed(0)} ms`);

      const busyError = {code: -32000, message: `server busy: ${MAX_CALLS} calls in flight`};
      for (const r of refused) {
        assert.equal(r.status, 200);
        assert.deepEqual(r.message?.error, busyError, JSON.stringify(r.message));
        assert.ok(r.ms < 1000, `refusal took ${r.ms.toFixed(0)} ms`);
      }
      assert.deepEqual(pings.failures, []);
      for (const r of ended) {
        assert.equal(r.message?.result?.isError, true, JSON.stringify(r.message));
        assert.ok(resultText(r.message).includes(HEADERS_DEADLINE), resultText(r.message));
        assert.ok(r.ms <= LIMIT_MS + MARGIN_MS, `held call ended after ${r.ms.toFixed(0)} ms`);
      }
      assert.ok(
          afterwards.message?.result && !afterwards.message.result.isError,
          JSON.stringify(afterwards.message));
      assert.equal(server.exited, null, `the server ended: ${server.stderrText}`);
    } finally {
      for (const s of sessions) await s.close();
      await server.stop();
    }
  });

  test('a client that stops reading is dropped after MCP_IDLE_TIMEOUT, and its memory freed',
       async () => {
         const IDLE_MS = 2000;
         const server = await startServer({
           MCP_PROMETHEUS_ADDR: stores.prometheus,
           MCP_IDLE_TIMEOUT: `${IDLE_MS / 1000}s`,
         });
         const pid = server.proc.pid;
         const session = await new Session(server.port).open();
         try {
           await session.call('tools/list');
           const base = status(pid).rss;
           const reader = stopReading(server.port, session.sid, 2000);
           await new Promise((resolve) => reader.once('connect', resolve));
           const localPort = reader.localPort;
           const sentAt = Date.now();
           let peak = base;
           // A paused socket never sees its end, so the server's side is watched instead.
           await until(() => {
             peak = Math.max(peak, status(pid).rss);
             return socketsTo(pid, [localPort])[localPort].established === 0;
           }, IDLE_MS + 10000, 'the slow reader dropped');
           const closedAt = Date.now();
           // Meanwhile everyone else is served.
           const other = await session.call('ping');
           await sleep(2500);  // freed memory goes back after two quiet seconds
           const after = status(pid).rss;
           console.log(`slow reader: 2000 pipelined tools/list never read; dropped after ${
               closedAt - sentAt} ms (MCP_IDLE_TIMEOUT ${IDLE_MS} ms); RSS ${MB(base)} before, peak ${
               MB(peak)}, ${MB(after)} after`);
           assert.ok(other.message?.result, JSON.stringify(other.message));
           if (!SANITIZED) {
             assert.ok(
                 after <= base + 4 * RSS_SLACK,
                 `RSS ${MB(after)} not back near ${MB(base)} after the slow reader went`);
           }
           reader.destroy();
         } finally {
           await session.close();
           await server.stop();
         }
       });

  test('SIGTERM: calls in flight finish, streams and idle connections end, exit 0', async () => {
    const CALLS = 16;
    const server = await startServer({
      MCP_PROMETHEUS_ADDR: stores.prometheus,
      MCP_SHUTDOWN_GRACE: '10s',
    });
    const sessions = [];
    try {
      for (let i = 0; i < 4; i++)
        sessions.push(await new Session(server.port, {sockets: CALLS}).open());
      const stream = await openStream(server.port, sessions[0].sid);
      const idle = new http.Agent({keepAlive: true});
      const warm = await request(server.port, {path: '/healthz', agent: idle});
      assert.equal(warm.status, 200);
      const calls = [];
      for (let i = 0; i < CALLS; i++)
        calls.push(sessions[i % 4].tool('query_metrics', {query: 'load_delay_stop'}));
      await until(
          async () => (await storeWorker.ask('state', {key: 'load_delay_stop'})).prometheus.busy >=
              CALLS,
          5000, `${CALLS} calls at the store`);
      const signalled = Date.now();
      server.proc.kill('SIGTERM');
      await until(async () => !(await portAccepts(server.port)), 2000, 'the listener closed');
      const closedMs = Date.now() - signalled;
      await withDeadline(stream.ended, 2000, 'the GET stream ended');
      const answers = await Promise.all(calls);
      const exit = await server.waitExit(10000);
      const exitMs = Date.now() - signalled;
      console.log(`SIGTERM with ${CALLS} calls of ~2 s in flight: listener closed after ${
          closedMs} ms, every call answered, exit ${exit.code} after ${exitMs} ms`);
      for (const a of answers) {
        assert.equal(a.status, 200);
        assert.ok(
            a.message?.result && !a.message.result.isError, JSON.stringify(a.message ?? a.body));
      }
      assert.deepEqual(exit, {code: 0, signal: null});
      // Done when the last call was, not at the end of the grace period.
      assert.ok(exitMs < 8000, `exit ${exitMs} ms after SIGTERM`);
      const log = server.stderrText;
      assert.match(log, /level=INFO msg="stopping: [^"]*" signal=SIGTERM grace=10s/);
      assert.match(log, /level=INFO msg="server stopped"/);
      assert.doesNotMatch(log, /level=(WARN|ERROR)/);
      idle.destroy();
    } finally {
      for (const s of sessions) await s.close();
      await server.stop();
    }
  });

  test('SIGTERM: a call still running when the grace ends is answered so', async () => {
    const server = await startServer({
      MCP_PROMETHEUS_ADDR: stores.prometheus,
      MCP_PROMETHEUS_TIMEOUT: '60s',
      MCP_SHUTDOWN_GRACE: '1s',
    });
    const session = await new Session(server.port, {sockets: 4}).open();
    try {
      const key = 'load_stall_stop';
      const calls = [0, 1, 2].map(() => session.tool('query_metrics', {query: key}));
      await until(
          async () => (await storeWorker.ask('state', {key})).prometheus.held === 3, 5000,
          'three calls at the store');
      const signalled = Date.now();
      server.proc.kill('SIGTERM');
      const answers = await Promise.all(calls);
      const exit = await server.waitExit(10000);
      console.log(`SIGTERM with MCP_SHUTDOWN_GRACE=1s and 3 hung calls: answered after ${
          Math.max(...answers.map((a) => a.ms))} ms, exit ${exit.code} after ${
          Date.now() - signalled} ms`);
      for (const a of answers) {
        assert.equal(a.message?.error?.code, -32000, JSON.stringify(a.message ?? a.body));
        assert.match(a.message.error.message, /^server stopping: /);
      }
      assert.deepEqual(exit, {code: 0, signal: null});
    } finally {
      await session.close();
      await server.stop();
    }
  });
});
