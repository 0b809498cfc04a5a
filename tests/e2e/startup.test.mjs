// Start-up of the binary as an operator sees it: the log lines on stderr for each setting,
// and the exit status when it cannot serve.
import assert from 'node:assert/strict';
import net from 'node:net';
import {describe, test} from 'node:test';

import {freePort, request, spawnServer, startServer, VERSION} from './lib/harness.mjs';

// time=<RFC 3339 with milliseconds and zone> level=... msg=...
const TEXT_TIME = 'time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)';
const startLine = (addr) => new RegExp(
    `^${TEXT_TIME} level=INFO msg="tapwire-mcp starting" version=${VERSION} addr=${addr}$`);
// The warning comes in the form MCP_LOG_FORMAT chose, like every other line.
const warnLine = (raw) => new RegExp(
    `^${TEXT_TIME} level=WARN msg="invalid MCP_JAEGER_MAX_SCAN, using default" ` +
        `err=${
            escapeRegExp(goQuote(
                `invalid value ${goQuote(raw)}: must be a non-negative integer`))} default=500$`,
);

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Go's %q for the plain ASCII texts used here.
function goQuote(text) {
  return JSON.stringify(text);
}

// Starts a server and hands it over once one request has been answered, so that anything
// it logged at start-up has arrived.
async function withServer(env, fn) {
  const server = await startServer(env);
  try {
    assert.equal((await request(server.port, {path: '/marketplace.json'})).status, 200);
    await fn(server);
  } finally {
    await server.stop();
  }
}

describe('tapwire-mcp start-up', () => {
  test('the start line in key=value form', async () => {
    for (const format of [undefined, 'logfmt', 'JSON', '']) {
      const env = format === undefined ? {} : {MCP_LOG_FORMAT: format};
      await withServer(env, async (server) => {
        const lines = await server.waitStderrLines(1);
        assert.equal(lines.length, 1, `format ${format}: ${server.stderrText}`);
        assert.match(lines[0], startLine(`127\\.0\\.0\\.1:${server.port}`), `format ${format}`);
      });
    }
  });

  test('MCP_LOG_FORMAT=json gives JSON lines', async () => {
    await withServer({MCP_LOG_FORMAT: 'json'}, async (server) => {
      const lines = await server.waitStderrLines(1);
      assert.equal(lines.length, 1, server.stderrText);
      const rec = JSON.parse(lines[0]);
      assert.deepEqual(Object.keys(rec), ['time', 'level', 'msg', 'version', 'addr']);
      assert.match(rec.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/);
      assert.deepEqual(
          {...rec, time: undefined},
          {
            time: undefined,
            level: 'INFO',
            msg: 'tapwire-mcp starting',
            version: VERSION,
            addr: `127.0.0.1:${server.port}`
          },
      );
    });
  });

  test('MCP_LOG_LEVEL selects which records are written', async () => {
    const cases = [
      {level: 'debug', shown: true},
      {level: 'info', shown: true},
      {level: 'Debug', shown: true},  // exact match only: anything else is info
      {level: 'WARN', shown: true},
      {level: 'warn', shown: false},
      {level: 'error', shown: false},
    ];
    for (const c of cases) {
      await withServer({MCP_LOG_LEVEL: c.level}, async (server) => {
        const lines = await server.waitStderrLines(c.shown ? 1 : 0);
        const starts = lines.filter((l) => l.includes('msg="tapwire-mcp starting"'));
        assert.equal(starts.length, c.shown ? 1 : 0, `level ${c.level}: ${server.stderrText}`);
      });
    }
  });

  test('MCP_JAEGER_MAX_SCAN that is not a 32-bit unsigned number warns and starts', async () => {
    const cases = [
      {raw: 'abc', warns: true},
      {raw: '-5', warns: true},
      {raw: '1e3', warns: true},
      {raw: ' 7', warns: true},
      {raw: '4294967296', warns: true},
      {raw: '', warns: false},
      {raw: '0', warns: false},
      {raw: '007', warns: false},
      {raw: '4294967295', warns: false},
    ];
    for (const c of cases) {
      await withServer({MCP_JAEGER_MAX_SCAN: c.raw}, async (server) => {
        const lines = await server.waitStderrLines(c.warns ? 2 : 1);
        const what = `${JSON.stringify(c.raw)}: ${server.stderrText}`;
        assert.equal(lines.length, c.warns ? 2 : 1, what);
        if (c.warns) assert.match(lines[0], warnLine(c.raw), what);
        assert.match(lines.at(-1), startLine(`127\\.0\\.0\\.1:${server.port}`), what);
      });
    }
  });

  test('with MCP_LOG_FORMAT=json the warnings about settings are JSON too', async () => {
    await withServer({MCP_LOG_FORMAT: 'json', MCP_JAEGER_MAX_SCAN: 'abc'}, async (server) => {
      const lines = await server.waitStderrLines(2);
      assert.equal(lines.length, 2, server.stderrText);
      const warn = JSON.parse(lines[0]);
      assert.equal(warn.level, 'WARN');
      assert.equal(warn.msg, 'invalid MCP_JAEGER_MAX_SCAN, using default');
      assert.equal(String(warn.default), '500');
      assert.equal(JSON.parse(lines[1]).msg, 'tapwire-mcp starting');
    });
  });

  test('a listen address in use ends the process with status 1', async () => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const {port} = holder.address();
    try {
      const child = await spawnServer({MCP_ADDR: `127.0.0.1:${port}`});
      try {
        const {code} = await child.waitExit(20000);
        const lines = child.stderrLines();
        assert.equal(lines.length, 2, child.stderrText);
        assert.match(lines[0], startLine(`127\\.0\\.0\\.1:${port}`));
        assert.match(
            lines[1], new RegExp(`^${TEXT_TIME} level=ERROR msg="server stopped" err=\\S`));
        assert.equal(code, 1, 'failing to listen must not look like success');
      } finally {
        await child.stop();
      }
    } finally {
      await new Promise((resolve) => holder.close(resolve));
    }
  });

  test('an address that cannot be listened on ends the process with status 1', async () => {
    for (const addr of ['127.0.0.1:notaport', '127.0.0.1:99999']) {
      const child = await spawnServer({MCP_ADDR: addr});
      try {
        const {code} = await child.waitExit(20000);
        const lines = child.stderrLines();
        assert.equal(lines.length, 2, `${addr}: ${child.stderrText}`);
        assert.match(lines[0], startLine(escapeRegExp(addr)), addr);
        assert.match(lines[1], /level=ERROR msg="server stopped" err=\S/, addr);
        assert.equal(code, 1, addr);
      } finally {
        await child.stop();
      }
    }
  });

  test('a metric store address that is not a URL stops start-up with status 1', async () => {
    const port = await freePort();
    const child =
        await spawnServer({MCP_ADDR: `127.0.0.1:${port}`, MCP_PROMETHEUS_ADDR: 'http://[::1'});
    try {
      const {code} = await child.waitExit(20000);
      const lines = child.stderrLines();
      assert.equal(lines.length, 1, child.stderrText);
      assert.match(
          lines[0], new RegExp(`^${TEXT_TIME} level=ERROR msg="prometheus client" err=\\S`));
      assert.equal(code, 1);
    } finally {
      await child.stop();
    }
  });
});
