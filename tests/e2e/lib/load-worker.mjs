// The parts of the load test that must not wait for one another, each on a worker thread of
// its own (workerData.role): the fake stores ('stores'), the sessions that keep the server
// busy ('clients') and the protocol pings that time it ('pinger'). On one event loop the
// sessions' work would hold up the stores' accepting of connections and the pings' timing,
// and the server would be charged with the wait. The main thread talks to each with
// {id, type, ...} messages; each gets one reply with the same id.
import {setTimeout as sleep} from 'node:timers/promises';
import {parentPort, workerData} from 'node:worker_threads';

import {startStores} from './fake-stores.mjs';
import {pingSeries, resultText, Session} from './session.mjs';

const stores = workerData.role === 'stores' ? await startStores() : null;

// The calls a session makes, with their weights. A query's or a search's mode tells the fake
// store how to misbehave (see fake-stores.mjs).
const MIX = [
  ['rpc-ping', 16],      ['tool-ping', 12],      ['query:ok', 8],    ['query:delay', 6],
  ['query:stall', 5],    ['query:stallbody', 3], ['query:reset', 4], ['query:close', 3],
  ['query:truncate', 4], ['query:garbage', 4],   ['query:big', 1],   ['trace:ok', 5],
  ['trace:delay', 4],    ['trace:reset', 3],     ['trace:close', 2], ['trace:truncate', 3],
  ['trace:garbage', 3],  ['trace:big', 0.5],     ['infra', 8],
];
const MIX_TOTAL = MIX.reduce((n, [, w]) => n + w, 0);

function pick() {
  let r = Math.random() * MIX_TOTAL;
  for (const [kind, w] of MIX) {
    r -= w;
    if (r < 0) return kind;
  }
  return MIX[0][0];
}

// Sends one call of the kind. Queries and searches name a store key of their own (the big
// answer excepted, which the store makes once), and a good answer must show it: an answer
// that reached the wrong call would.
let serial = 0;
function send(session, kind) {
  const [what, mode] = kind.split(':');
  const tag = mode === 'big' ? '' : `_${++serial}`;
  switch (what) {
    case 'rpc-ping':
      return {key: '', sent: session.call('ping')};
    case 'tool-ping':
      return {key: '', sent: session.tool('ping', {})};
    case 'query': {
      const key = `load_${mode}${tag}`;
      return {key, sent: session.tool('query_metrics', {query: key})};
    }
    case 'trace': {
      const key = `svc-${mode}${tag}`;
      return {key, sent: session.tool('search_traces', {tapwire: key, limit: 5})};
    }
    default:
      return {key: 'tw-load-1', sent: session.call('resources/read', {uri: 'infra://tapwires'})};
  }
}

// The same error text whatever store port or URL it names, so that texts can be counted.
function errorKind(text) {
  return text.replace(/"http:\/\/127\.0\.0\.1:\d+[^"]*"/g, '"URL"')
      .replace(/127\.0\.0\.1:\d+/g, 'ADDR')
      .slice(0, 160);
}

// Judges one answer against what its kind must give; returns a fault text or null. Tool
// results must be failures exactly for the modes that misbehave; a hung store must end at the
// limit with the deadline text, every other call well before it.
function judge(kind, key, res, limitMs, marginMs) {
  const m = res.message;
  if (res.status !== 200) return `HTTP ${res.status}: ${res.body.slice(0, 200)}`;
  if (!m) return `no answer in ${JSON.stringify(res.body.slice(0, 200))}`;
  const [what, mode] = kind.split(':');
  if (what === 'rpc-ping') return m.error ? `ping error ${JSON.stringify(m.error)}` : null;
  if (what === 'infra') {
    if (m.error) {
      if (/^infra:\/\/tapwires: query tapwire_info: .*bad_response: /.test(m.error.message)) {
        return null;
      }
      return `infra error ${JSON.stringify(m.error)}`;
    }
    const text = m.result?.contents?.[0]?.text ?? '';
    return text.includes(key) ? null : `infra text ${JSON.stringify(text)}`;
  }
  if (m.error) return `rpc error ${JSON.stringify(m.error)}`;
  const text = resultText(m);
  if (what === 'tool-ping') {
    return m.result.structuredContent?.pong === true ? null : `ping tool ${text}`;
  }
  const wantError = !['ok', 'delay', 'big'].includes(mode);
  if (Boolean(m.result.isError) !== wantError) {
    return `isError ${m.result.isError}, want ${wantError}: ${text.slice(0, 200)}`;
  }
  if (!wantError && !text.includes(key)) return `answer without ${key}: ${text.slice(0, 200)}`;
  if (mode === 'stall' &&
      !text.includes(
          'context deadline exceeded (Client.Timeout exceeded while awaiting headers)')) {
    return `hung store: ${text}`;
  }
  if (mode === 'stallbody' && !text.includes('context deadline exceeded')) {
    return `hung body: ${text}`;
  }
  if (mode === 'stall' || mode === 'stallbody') {
    if (res.ms < limitMs - 50 || res.ms > limitMs + marginMs) {
      return `hung call ended after ${res.ms.toFixed(0)} ms, limit ${limitMs} ms`;
    }
  } else if (res.ms > limitMs + marginMs) {
    return `took ${res.ms.toFixed(0)} ms`;
  }
  return null;
}

// Holds `sessions` sessions for durationMs, each making one call after another with a pause
// of 200-600 ms between (a busy assistant, not a flood: the test is about many calls in
// flight, and the machine it runs on is shared), then ends them all. Returns counts, timings and
// faults.
async function load({port, sessions, durationMs, limitMs, marginMs}) {
  const stats = {
    sessions: 0,
    calls: 0,
    byKind: {},
    slowest: {},  // kind -> longest call, ms
    errors: {},
    faults: [],
    faultCount: 0,
    hung: {count: 0, minMs: Infinity, maxMs: 0},
  };
  const fault = (text) => {
    stats.faultCount++;
    if (stats.faults.length < 20) stats.faults.push(text);
  };
  const list = [];
  const opened = await Promise.allSettled(Array.from(
      {length: sessions}, () => new Session(port, {timeoutMs: limitMs + marginMs + 5000}).open()));
  for (const o of opened) {
    if (o.status === 'fulfilled') {
      list.push(o.value);
    } else {
      fault(`open: ${o.reason.message}`);
    }
  }
  stats.sessions = list.length;
  const deadline = Date.now() + durationMs;
  await Promise.all(list.map(async (s) => {
    // Sessions start spread over a second, not all in the same millisecond.
    await sleep(Math.random() * 1000);
    while (Date.now() < deadline) {
      const kind = pick();
      stats.calls++;
      stats.byKind[kind] = (stats.byKind[kind] ?? 0) + 1;
      try {
        const {key, sent} = send(s, kind);
        const res = await sent;
        stats.slowest[kind] = Math.max(stats.slowest[kind] ?? 0, Math.round(res.ms));
        const why = judge(kind, key, res, limitMs, marginMs);
        if (why) fault(`${kind}: ${why}`);
        const m = res.message;
        const errText = m?.result?.isError ? resultText(m) : m?.error?.message;
        if (errText) {
          const what = `${kind} -> ${errorKind(errText)}`;
          stats.errors[what] = (stats.errors[what] ?? 0) + 1;
        }
        if (kind.endsWith(':stall') || kind.endsWith(':stallbody')) {
          stats.hung.count++;
          stats.hung.minMs = Math.min(stats.hung.minMs, res.ms);
          stats.hung.maxMs = Math.max(stats.hung.maxMs, res.ms);
        }
      } catch (e) {
        fault(`${kind}: ${e.message}`);
      }
      await sleep(200 + Math.random() * 400);
    }
  }));
  await Promise.all(list.map((s) => s.close()));
  return stats;
}

// Times protocol pings on a session of its own: count of them, or until told to stop.
let stopPings = false;
async function pings({port, count, gapMs}) {
  stopPings = false;
  const session = await new Session(port).open();
  try {
    return await pingSeries(session, {count, gapMs, stop: () => stopPings});
  } finally {
    await session.close();
  }
}

parentPort.on('message', async (msg) => {
  const reply = (body) => parentPort.postMessage({id: msg.id, ...body});
  try {
    switch (msg.type) {
      case 'stores':
        reply({prometheus: stores.prometheus.url, jaeger: stores.jaeger.url});
        break;
      case 'state':
        reply({prometheus: stores.prometheus.state(msg.key), jaeger: stores.jaeger.state(msg.key)});
        break;
      case 'load':
        reply({stats: await load(msg)});
        break;
      case 'pings':
        reply(await pings(msg));
        break;
      case 'stopPings':
        stopPings = true;
        reply({});
        break;
      case 'close':
        await stores?.prometheus.close();
        await stores?.jaeger.close();
        reply({});
        parentPort.close();
        break;
      default:
        reply({error: `unknown message ${msg.type}`});
    }
  } catch (e) {
    reply({error: e.stack ?? String(e)});
  }
});
