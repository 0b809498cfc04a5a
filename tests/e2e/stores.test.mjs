// The store stand-ins write answers the ways real servers do (fake-stores.mjs, WRITES): each
// pattern must decode to the one-write answer, read off a raw socket with strict framing, and
// the server must read every one of them as it reads a one-write answer.
import assert from 'node:assert/strict';
import net from 'node:net';
import {after, before, describe, test} from 'node:test';

import {chunkedPieces, startStores, WRITES} from './lib/fake-stores.mjs';
import {startServer, withDeadline} from './lib/harness.mjs';
import {resultText, Session} from './lib/session.mjs';

// A raw client connection that keeps every chunk of bytes it receives.
class RawConn {
  constructor(port) {
    this.buf = Buffer.alloc(0);
    this.closed = false;
    this.waiters = [];
    this.sock = net.connect({host: '127.0.0.1', port});
    this.sock.setNoDelay(true);
    this.sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.wake();
    });
    this.sock.on('error', () => {});
    this.sock.on('close', () => {
      this.closed = true;
      this.wake();
    });
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  // Waits for more bytes (or the close); false once closed with nothing more.
  async more() {
    if (this.closed) return false;
    const before = this.buf.length;
    await withDeadline(new Promise((r) => this.waiters.push(r)), 10000, 'bytes from the store');
    return this.buf.length > before || !this.closed;
  }
  take(n) {
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }
  async line() {
    for (;;) {
      const eol = this.buf.indexOf('\r\n');
      if (eol >= 0) return this.take(eol + 2).subarray(0, eol).toString('latin1');
      if (!(await this.more())) throw new Error('closed inside a line');
    }
  }
  async exactly(n) {
    while (this.buf.length < n) {
      if (!(await this.more())) throw new Error(`closed ${n - this.buf.length} bytes short`);
    }
    return this.take(n);
  }

  // Sends one request and reads its answer with RFC 9112 framing: chunked (size lines and
  // CRLFs checked), Content-Length, or up to the close.
  async request(method, path, body = '') {
    const head = [`${method} ${path} HTTP/1.1`, 'Host: store'];
    if (method === 'POST') {
      head.push('Content-Type: application/x-www-form-urlencoded');
      head.push(`Content-Length: ${Buffer.byteLength(body)}`);
    }
    this.sock.write(head.join('\r\n') + '\r\n\r\n' + body);
    const status = await this.line();
    const headers = {};
    for (let l = await this.line(); l !== ''; l = await this.line()) {
      const colon = l.indexOf(':');
      headers[l.slice(0, colon).trim().toLowerCase()] = l.slice(colon + 1).trim();
    }
    const parts = [];
    if (headers['transfer-encoding'] === 'chunked') {
      for (;;) {
        const sizeLine = await this.line();
        assert.match(sizeLine, /^[0-9a-f]+$/, 'chunk-size line');
        const size = parseInt(sizeLine, 16);
        if (size === 0) break;
        parts.push(await this.exactly(size));
        assert.equal(await this.line(), '', 'CRLF after the chunk data');
      }
      assert.equal(await this.line(), '', 'CRLF after the last chunk');
    } else if (headers['content-length'] !== undefined) {
      parts.push(await this.exactly(Number(headers['content-length'])));
    } else {
      while (await this.more());
      parts.push(this.take(this.buf.length));
    }
    return {status, headers, body: Buffer.concat(parts).toString('utf8')};
  }

  // True when the store closes the connection with no byte more.
  async closedByStore() {
    while (!this.closed) await this.more();
    return this.buf.length === 0;
  }

  destroy() {
    this.sock.destroy();
  }
}

// Requests of every kind of answer: small and large, from both stores, good, garbled, missing.
const REQUESTS = [
  {store: 'prometheus', method: 'POST', path: '/api/v1/query', body: 'query=load_ok_1'},
  {store: 'prometheus', method: 'GET', path: '/api/v1/query?query=load_ok_2'},
  {store: 'prometheus', method: 'POST', path: '/api/v1/query', body: 'query=load_big'},
  {store: 'prometheus', method: 'POST', path: '/api/v1/query', body: 'query=load_garbage_1'},
  {store: 'prometheus', method: 'GET', path: '/api/v1/labels'},
  {store: 'jaeger', method: 'GET', path: '/api/traces?service=svc-ok-1'},
  {store: 'jaeger', method: 'GET', path: '/api/traces?service=svc-big'},
  {store: 'jaeger', method: 'GET', path: '/api/services'},
];

describe('store stand-ins write like real servers', () => {
  let stores;
  before(async () => {
    stores = await startStores();
  });
  after(async () => {
    await stores?.prometheus.close();
    await stores?.jaeger.close();
  });

  test('the default splits the head from the body', () => {
    assert.equal(stores.prometheus.write, 'split');
    assert.equal(stores.jaeger.write, 'split');
  });

  test('chunked writes end inside size lines and between CR and LF', () => {
    const body = Buffer.from('x'.repeat(100));
    const writes = chunkedPieces(body).map((b) => b.toString('latin1'));
    // Sizes 1, 3, 9, 27 (1b), then the rest, 60 (3c).
    assert.equal(
        writes.join(''),
        '1\r\nx\r\n3\r\nxxx\r\n9\r\n' + 'x'.repeat(9) + '\r\n1b\r\n' + 'x'.repeat(27) + '\r\n' +
            '3c\r\n' + 'x'.repeat(60) + '\r\n0\r\n\r\n');
    assert.ok(writes.some((w, i) => w.endsWith('\n1') && writes[i + 1]?.startsWith('b\r')));
    assert.ok(writes.some((w, i) => w.endsWith('\r') && writes[i + 1]?.startsWith('\n')));
  });

  test('every answer decodes to the one-write answer under every pattern', async () => {
    const want = [];
    for (const r of REQUESTS) {
      stores[r.store].write = 'whole';
      const conn = new RawConn(stores[r.store].port);
      try {
        want.push(await conn.request(r.method, r.path, r.body));
      } finally {
        conn.destroy();
      }
    }
    assert.ok(want[2].body.length > 1e6, 'load_big is over 1 MB');
    for (const write of WRITES) {
      const closes = write === 'close-delimited' || write === 'connection-close';
      const conns = {};
      try {
        for (const [i, r] of REQUESTS.entries()) {
          const what = `${write}: ${r.method} ${r.path} ${r.body ?? ''}`;
          stores[r.store].write = write;
          // One connection per store while it stays open: an answer framed a byte short or
          // long would spoil the next one.
          if (!conns[r.store] || conns[r.store].closed) conns[r.store] = new RawConn(stores[r.store].port);
          const conn = conns[r.store];
          const got = await conn.request(r.method, r.path, r.body);
          assert.equal(got.body, want[i].body, what);
          assert.equal(got.status.slice(9), want[i].status.slice(9), what);
          assert.equal(got.status.slice(0, 8), write === 'close-delimited' ? 'HTTP/1.0' : 'HTTP/1.1', what);
          assert.equal(got.headers['transfer-encoding'], write === 'chunked' ? 'chunked' : undefined, what);
          if (closes) assert.ok(await conn.closedByStore(), `${what}: connection left open`);
        }
      } finally {
        for (const c of Object.values(conns)) c.destroy();
      }
    }
  });
});

describe('the server reads every write pattern', () => {
  let stores;
  let server;
  let session;
  before(async () => {
    stores = await startStores();
    server = await startServer({
      MCP_PROMETHEUS_ADDR: stores.prometheus.url,
      MCP_JAEGER_ADDR: stores.jaeger.url,
    });
    session = await new Session(server.port).open();
  });
  after(async () => {
    await session?.close();
    await server?.stop();
    await stores?.prometheus.close();
    await stores?.jaeger.close();
  });

  // Each call's result under the one-write answers, the yardstick for the others.
  const want = new Map();
  for (const write of WRITES) {
    test(write, async () => {
      stores.prometheus.write = write;
      stores.jaeger.write = write;
      // Twice each: the second goes on a kept connection where the pattern leaves one. Each
      // round asks for a key of its own too, which the answer must show: an answer that
      // reached the wrong call would not.
      for (let round = 1; round <= 2; round++) {
        const calls = [
          ['query_metrics', {query: `load_ok_${write}_${round}`}],
          ['query_metrics', {query: 'load_ok'}],
          ['query_metrics', {query: 'load_big'}],
          ['search_traces', {tapwire: `svc-ok-${write}-${round}`, limit: 5}],
          ['search_traces', {tapwire: 'svc-ok', limit: 5}],
          ['search_traces', {tapwire: 'svc-big', limit: 5}],
        ];
        for (const [tool, args] of calls) {
          const what = `${tool} ${JSON.stringify(args)}`;
          const res = await session.tool(tool, args);
          const text = resultText(res.message);
          assert.ok(res.message && !res.message.result?.isError, `${what}: ${text.slice(0, 300)}`);
          const key = args.query ?? args.tapwire;
          if (key.includes(write)) {
            assert.ok(text.includes(key), `${what}: ${text.slice(0, 300)}`);
          } else if (write === 'whole') {
            want.set(what, text);
          } else {
            assert.equal(text, want.get(what), what);
          }
        }
      }
    });
  }
});
