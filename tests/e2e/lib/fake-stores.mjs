// Stand-ins for Prometheus and the Jaeger query service that misbehave on request, for load
// and fault tests. The request picks the behaviour: the PromQL query text (load_ok,
// load_delay, ...) or the trace search's service name (svc-ok, svc-delay, ...). Each store
// keeps count of its connections, so a test can see whether the server under test leaves any
// open. Everything listens on 127.0.0.1 only.
//
// Answers go onto the wire the ways real servers write them (WRITES below), each piece a
// write of its own on a no-delay socket with a pause before it, so that the server under test
// reads them apart. The default splits the head from the body, as most servers do.
import http from 'node:http';
import {setTimeout as sleep} from 'node:timers/promises';

// What a store can do with one request.
//   ok        answers at once
//   delay     answers after DELAY_MS
//   stall     never answers; holds the connection until the client closes it
//   stallbody sends the head and part of the body, then nothing more
//   reset     resets the connection (TCP RST) without answering
//   close     closes the connection without answering
//   truncate  announces a longer body than it sends, then closes
//   garbage   answers 200 with a body that is not JSON
//   big       answers at once with over 1 MB, which the server decodes off its event loop
export const DELAY_MS = 2000;

// How an answer that goes well is written.
//   whole             status line, headers and body in one write
//   split             the head, then the body (res.flushHeaders first)
//   trickle           the head, then the body in pieces of 1 byte growing to 4 KiB
//   chunked           Transfer-Encoding: chunked, with writes that end inside the chunk-size
//                     lines and between the CR and LF of every line end
//   close-delimited   an HTTP/1.0 answer without Content-Length, ended by closing
//   connection-close  the head, then the body, with Connection: close, then closing
export const WRITES = ['whole', 'split', 'trickle', 'chunked', 'close-delimited', 'connection-close'];
export const DEFAULT_WRITE = 'split';
const PAUSE_MS = 1;

// Whether write i (from 0) waits PAUSE_MS first: every one early in the answer, where readers
// go wrong, then every 16th, so that a megabyte in thousands of writes takes a fraction of a
// second rather than several.
function pauses(i) {
  return i > 0 && (i < 64 || i % 16 === 0);
}

// Body pieces of 1, 2, 4, ... bytes, then 4 KiB each.
function pieces(body) {
  const out = [];
  for (let i = 0, at = 0; at < body.length; i++) {
    const n = 2 ** Math.min(i, 12);
    out.push(body.subarray(at, at + n));
    at += n;
  }
  return out;
}

// The chunked encoding of body (chunks of 1, 3, 9, ... bytes, then 4 KiB), cut after the first
// digit of every size line, between the CR and LF of every line end, and inside the data.
export function chunkedPieces(body) {
  const parts = [];
  const cuts = [];
  let size = 0;
  const add = (buf) => {
    parts.push(buf);
    size += buf.length;
  };
  const line = (text) => {
    cuts.push(size + 1);
    add(Buffer.from(text + '\r', 'latin1'));
    cuts.push(size);
    add(Buffer.from('\n'));
  };
  for (let i = 0, at = 0; at < body.length; i++) {
    const n = Math.min(Math.min(3 ** i, 4096), body.length - at);
    line(n.toString(16));
    if (n >= 2) cuts.push(size + (n >> 1));
    add(body.subarray(at, at + n));
    add(Buffer.from('\r'));
    cuts.push(size);
    add(Buffer.from('\n'));
    at += n;
  }
  line('0');
  add(Buffer.from('\r'));
  cuts.push(size);
  add(Buffer.from('\n'));
  const stream = Buffer.concat(parts);
  const out = [];
  let from = 0;
  for (const cut of cuts) {
    if (cut <= from || cut >= stream.length) continue;
    out.push(stream.subarray(from, cut));
    from = cut;
  }
  out.push(stream.subarray(from));
  return out;
}

// Writes one answer per the pattern. Node frames what it writes itself, so the patterns it
// cannot produce go out raw: chunked by declaring the encoding and writing the frames (Node then
// keeps the connection as for any chunked answer), close-delimited on the socket alone.
async function reply(write, req, res, status, contentType, text) {
  const body = Buffer.from(text);
  const sock = req.socket;
  const gone = () => res.destroyed || sock.destroyed;
  switch (write) {
    case 'whole':
      res.writeHead(status, {'Content-Type': contentType, 'Content-Length': body.length});
      res.end(body);
      return;
    case 'close-delimited': {
      sock.write(`HTTP/1.0 ${status} ${http.STATUS_CODES[status]}\r\n` +
                 `Content-Type: ${contentType}\r\n\r\n`);
      for (const part of [body.subarray(0, body.length >> 1), body.subarray(body.length >> 1)]) {
        await sleep(PAUSE_MS);
        if (gone()) return;
        if (part.length > 0) sock.write(part);
      }
      sock.end();
      return;
    }
    case 'chunked': {
      res.writeHead(status, {'Content-Type': contentType, 'Transfer-Encoding': 'chunked'});
      res.chunkedEncoding = false;  // the frames below are written as they are
      res.flushHeaders();
      for (const [i, part] of chunkedPieces(body).entries()) {
        if (pauses(i + 1)) await sleep(PAUSE_MS);
        if (gone()) return;
        res.write(part);
      }
      res.end();
      return;
    }
    default: {
      const headers = {'Content-Type': contentType, 'Content-Length': body.length};
      if (write === 'connection-close') headers.Connection = 'close';
      res.writeHead(status, headers);
      res.flushHeaders();
      const parts = write === 'trickle' ? pieces(body) : [body];
      for (const [i, part] of parts.entries()) {
        if (pauses(i + 1)) await sleep(PAUSE_MS);
        if (gone()) return;
        res.write(part);
      }
      res.end();
    }
  }
}

const SAMPLE_TIME = 1700000000.5;

function vector(samples) {
  return JSON.stringify({status: 'success', data: {resultType: 'vector', result: samples}});
}

function bigSample(i) {
  return {
    metric: {
      __name__: 'load_big',
      instance: `10.1.${i >> 8}.${i & 255}:9100`,
      job: 'load',
      path: `/var/lib/tapwire/capture/${i}/segment`,
    },
    value: [SAMPLE_TIME, String(i)],
  };
}

let bigVector;
function big() {
  bigVector ??= vector(Array.from({length: 8000}, (_, i) => bigSample(i)));
  return bigVector;
}

// The answer of an instant query that went well: one sample, or the sensor and its settings
// for the queries of infra://tapwires.
function promAnswer(query) {
  if (query === 'tapwire_info') {
    return vector([{
      metric: {
        __name__: 'tapwire_info',
        sensor_ip: '10.0.0.7',
        sensor_id: 'tw-load-1',
        operation_id: 'op-load',
        version: '1.0.0',
        service_name: 'tapwire',
        interface: 'eth0',
        bpf_filter: 'udp',
      },
      value: [SAMPLE_TIME, '1'],
    }]);
  }
  if (query.startsWith('{__name__=~"tapwire_fraud_')) {
    return vector([{
      metric: {__name__: 'tapwire_fraud_max_calls_per_minute', sensor_ip: '10.0.0.7'},
      value: [SAMPLE_TIME, '30'],
    }]);
  }
  if (query.startsWith('load_big')) return big();
  return vector([{metric: {__name__: query, job: 'load'}, value: [SAMPLE_TIME, '42']}]);
}

function span(traceID, n, i) {
  return {
    traceID,
    spanID: (i + 1).toString(16).padStart(16, '0'),
    operationName: i === 0 ? 'sip.call' : 'rtp.stream',
    references: i === 0 ? [] : [{refType: 'CHILD_OF', traceID, spanID: '0000000000000001'}],
    startTime: 1700000000000000 + n * 1000 + i,
    duration: 1500000,
    tags: [{key: 'sip.call_id', type: 'string', value: `load-call-${n}`}],
    logs: [],
    processID: 'p1',
  };
}

function trace(service, n, spans) {
  const id = 'a1b2c3d4' + n.toString(16).padStart(8, '0');
  return {
    traceID: id,
    spans: Array.from({length: spans}, (_, i) => span(id, n, i)),
    processes: {p1: {serviceName: service, tags: []}},
  };
}

const bigTraces = new Map();
function jaegerAnswer(service) {
  const answer = (traces) =>
      JSON.stringify({data: traces, total: 0, limit: 0, offset: 0, errors: null});
  if (!service.startsWith('svc-big')) return answer([trace(service, 1, 1)]);
  if (!bigTraces.has(service)) {
    bigTraces.set(service, answer(Array.from({length: 200}, (_, n) => trace(service, n, 20))));
  }
  return bigTraces.get(service);
}

// The mode a request asks for, and the answer it gets when it is answered.
function promRoute(req, body) {
  const url = new URL(req.url, 'http://store');
  const query = new URLSearchParams(body).get('query') ?? url.searchParams.get('query') ?? '';
  if (!url.pathname.startsWith('/api/v1/query')) return {mode: 'missing'};
  if (query === 'tapwire_info') return {mode: 'ok', answer: promAnswer(query), infra: true};
  const m = /^load_([a-z]+)/.exec(query);
  return {mode: m ? m[1] : 'ok', key: query, answer: promAnswer(query)};
}

function jaegerRoute(req) {
  const url = new URL(req.url, 'http://store');
  if (url.pathname !== '/api/traces') return {mode: 'missing'};
  const service = url.searchParams.get('service') ?? '';
  const m = /^svc-([a-z]+)/.exec(service);
  return {mode: m ? m[1] : 'ok', key: service, answer: jaegerAnswer(service)};
}

// One fake store. route(req, body) picks the mode and the answer; write is one of WRITES, and
// may be changed between requests.
class FakeStore {
  constructor(name, route, write = DEFAULT_WRITE) {
    if (!WRITES.includes(write)) throw new Error(`unknown write pattern ${write}`);
    this.name = name;
    this.route = route;
    this.write = write;
    this.sockets = new Set();
    this.requests = {};  // mode -> count
    this.infraCount = 0;
    this.lateMs = 0;  // how late a delayed answer left, at worst
    // Requests held without an answer (stall, stallbody), with when their connection closed.
    this.held = [];
    this.server = http.createServer((req, res) => this.serve(req, res));
    // The server under test, not this stand-in, must close what it no longer needs.
    this.server.keepAliveTimeout = 0;
    this.server.requestTimeout = 0;
    this.server.headersTimeout = 0;
    this.server.timeout = 0;
    this.server.on('connection', (sock) => {
      sock.setNoDelay(true);
      sock.busy = false;
      this.sockets.add(sock);
      sock.on('close', () => this.sockets.delete(sock));
      sock.on('error', () => {});
    });
  }

  async listen() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    this.url = `http://127.0.0.1:${this.port}`;
  }

  // Open connections, those with a request still unanswered, the held requests whose
  // connection is still open, and every held request of the given key (query or service).
  state(key) {
    let busy = 0;
    for (const s of this.sockets) busy += s.busy ? 1 : 0;
    this.held = this.held.filter((h) => h.closedAt === null || h.key === key);
    return {
      open: this.sockets.size,
      busy,
      held: this.held.filter((h) => h.closedAt === null).length,
      heldOf: this.held.filter((h) => h.key === key),
      requests: {...this.requests},
      lateMs: this.lateMs,
    };
  }

  serve(req, res) {
    const sock = req.socket;
    res.on('error', () => {});  // a write after the client has gone; nothing to tell
    sock.busy = true;
    res.on('finish', () => (sock.busy = false));
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let {mode, key, answer, infra} = this.route(req, Buffer.concat(chunks).toString('utf8'));
      // infra://tapwires takes turns: at once, late, or garbled.
      if (infra) mode = ['ok', 'delay', 'garbage'][this.infraCount++ % 3];
      this.requests[mode] = (this.requests[mode] ?? 0) + 1;
      this.act(mode, key, answer, req, res);
    });
  }

  act(mode, key, answer, req, res) {
    const sock = req.socket;
    const answerWith = (status, type, text) => {
      if (res.destroyed) return;
      reply(this.write, req, res, status, type, text).catch(() => sock.destroy());
    };
    const send = () => answerWith(200, 'application/json', answer);
    switch (mode) {
      case 'ok':
      case 'big':
        send();
        break;
      case 'delay': {
        const due = Date.now() + DELAY_MS;
        // The listener goes when the answer does: a kept-alive connection carries many.
        const onClose = () => clearTimeout(timer);
        const timer = setTimeout(() => {
          sock.off('close', onClose);
          this.lateMs = Math.max(this.lateMs, Date.now() - due);
          send();
        }, DELAY_MS);
        sock.once('close', onClose);
        break;
      }
      case 'stall':
      case 'stallbody': {
        const h = {key, at: Date.now(), closedAt: null};
        this.held.push(h);
        sock.once('close', () => (h.closedAt = Date.now()));
        if (mode === 'stallbody') {
          res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': '4096'});
          res.write(answer.slice(0, 20));
        }
        break;
      }
      case 'reset':
        sock.resetAndDestroy();
        break;
      case 'close':
        sock.destroy();
        break;
      case 'truncate':
        res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': '4096'});
        res.write(answer.slice(0, 30), () => sock.destroy());
        break;
      case 'garbage':
        answerWith(200, 'application/json', '<html><body>502 Bad Gateway</body></html>\n{"status":');
        break;
      default:
        answerWith(404, 'text/plain', '404 page not found\n');
    }
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// Both stores, writing their answers per write (TAPWIRE_STORE_WRITE, else split).
export async function startStores({write = process.env.TAPWIRE_STORE_WRITE || DEFAULT_WRITE} = {}) {
  const prometheus = new FakeStore('prometheus', promRoute, write);
  const jaeger = new FakeStore('jaeger', jaegerRoute, write);
  await prometheus.listen();
  await jaeger.listen();
  return {prometheus, jaeger};
}
