// The demo tour: the demo world (simulator, backfilled Prometheus, trace store) and the server,
// started by scripts/demo-world.sh on free loopback ports as scripts/demo.sh starts them, then
// asked what a newcomer would ask, through the official SDK client.
//
// With TAPWIRE_DEMO_PROXY=1 both stores sit behind nginx, which refuses any request without
// the bearer token: every store call of the tour then passes only when the server sends the
// token (MCP_PROMETHEUS_HEADERS, MCP_JAEGER_HEADERS) and reads answers as the proxy relays them.
import assert from 'node:assert/strict';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {randomBytes} from 'node:crypto';
import {after, before, describe, test} from 'node:test';

import {request} from './lib/harness.mjs';
import {connectClient, SENSORS, startWorld, stopWorld} from './lib/demo-world.mjs';

const VIA_PROXY = process.env.TAPWIRE_DEMO_PROXY === '1';
const TOKEN = randomBytes(16).toString('hex');

async function call(client, name, args) {
  const result = await client.callTool({name, arguments: args}, undefined, {timeout: 60000});
  assert.ok(!result.isError, `${name} ${JSON.stringify(args)}: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

describe(VIA_PROXY ? 'the demo tour, stores behind an authenticating proxy' : 'the demo tour',
         {timeout: 240000}, () => {
  let dir;
  let world;
  let client;

  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'tapwire-demo-'));
    const began = Date.now();
    world = await startWorld(dir, {proxyToken: VIA_PROXY ? TOKEN : undefined});
    console.log(`demo world ready in ${((Date.now() - began) / 1000).toFixed(1)} s`);
    client = await connectClient(world.ports.DEMO_MCP_PORT, 'tapwire-demo-tour');
  });

  after(async () => {
    await client?.close();
    if (world) {
      // Everything it started has stopped with it.
      assert.deepEqual(await stopWorld(world), [], 'ports that still accept');
    }
    if (dir) rmSync(dir, {recursive: true, force: true});
  });

  test('metric names, label values and series are found', async () => {
    const names = await call(client, 'list_metric_names', {});
    assert.ok(names.names.includes('voip_calls_total'), JSON.stringify(names).slice(0, 300));
    const values = await call(client, 'list_label_values', {label_name: 'sensor_ip'});
    for (const ip of SENSORS) assert.ok(values.values.includes(ip), JSON.stringify(values));
    const series = await call(client, 'find_series', {match: 'tapwire_info'});
    assert.equal(series.series.length, 8, JSON.stringify(series).slice(0, 300));
    // Without a service the trace store's services and their operations.
    const traced = await call(client, 'list_trace_tags', {});
    const sip = traced.tapwires.find((t) => t.tapwire === 'tapwire-sip');
    assert.ok(sip?.operations.includes('voip.register'), JSON.stringify(traced).slice(0, 400));
  });

  test('the demo Prometheus scrapes the server\'s own metrics', async () => {
    // Scraped every second once the server is up: a few rounds at most.
    let samples = [];
    for (let i = 0; i < 30 && samples.length === 0; i++) {
      const got = await call(client, 'query_metrics', {query: 'tapwire_mcp_build_info{job="tapwire-mcp"}'});
      samples = got.samples ?? [];
      if (samples.length === 0) await new Promise((r) => setTimeout(r, 500));
    }
    assert.equal(samples.length, 1, 'tapwire_mcp_build_info not scraped');
  });

  test('infra://tapwires lists every sensor of both tenants', async () => {
    const res = await client.readResource({uri: 'infra://tapwires'});
    const text = res.contents[0].text;
    assert.match(text, /^\[8\]:/);
    for (const ip of SENSORS) assert.ok(text.includes(`SensorIP: ${ip}`), `${ip} in\n${text}`);
    assert.match(text, /OperationID: acme/);
    assert.match(text, /OperationID: globex/);
    assert.match(text, /ServiceName: tapwire-rtp/);
    assert.match(text, /tapwire_fraud_auth_flood_threshold: "20"/);
  });

  test('the answer seizure ratio of each sensor lies between 0 and 1', async () => {
    const got = await call(client, 'query_metrics', {
      query: 'sum by (sensor_ip) (voip_calls_answered) / sum by (sensor_ip) (voip_calls_total)',
    });
    assert.deepEqual(got.samples.map((s) => s.labels.sensor_ip).sort(), SENSORS);
    for (const s of got.samples) {
      const v = Number(s.value);
      assert.ok(v > 0 && v < 1, `ASR ${s.value} of ${s.labels.sensor_ip}`);
    }
  });

  // voip_kpis: the incidents of the world, placed relative to its anchor (the moment it was
  // first started), each stand out in the figures the server computes.
  test('voip_kpis finds the lossy sensor, the one-way bursts and the 503 storm', async () => {
    const anchor = Number(readFileSync(path.join(dir, 'anchor'), 'utf8'));
    const at = (minutes) => String(anchor + minutes * 60);
    const kpis = (args) => call(client, 'voip_kpis', args);
    const by = (rows, label, figure) =>
      Object.fromEntries(rows.map((r) => [r.labels[label], r[figure]]));
    const lowest = (values) => Object.entries(values).sort((a, b) => a[1] - b[1])[0][0];
    const highest = (values) => Object.entries(values).sort((a, b) => b[1] - a[1])[0][0];

    // Per tenant by default, over the last hour, with the query of every figure.
    const tenants = await kpis({});
    assert.deepEqual(tenants.rows.map((r) => r.labels.operation_id).sort(), ['acme', 'globex']);
    for (const r of tenants.rows) {
      assert.ok(r.calls > 0 && r.asr > 0 && r.asr < 1 && r.ner >= r.asr, JSON.stringify(r));
      assert.ok(r.acd_s > 0 && r.mos_avg > 1 && r.mos_p5 <= r.mos_avg, JSON.stringify(r));
      assert.equal(r.pdd_s, undefined);
    }
    assert.match(tenants.queries.asr, /voip_calls_answered/);

    // The lossy route: from two hours before the anchor on.
    const quality = await kpis({group_by: ['sensor_ip'], start: at(-110), end: at(0)});
    assert.deepEqual(quality.rows.map((r) => r.labels.sensor_ip).sort(), SENSORS);
    const mos = by(quality.rows, 'sensor_ip', 'mos_avg');
    assert.equal(lowest(mos), '10.10.0.12', JSON.stringify(mos));
    assert.ok(mos['10.10.0.12'] < 3, JSON.stringify(mos));
    assert.equal(lowest(by(quality.rows, 'sensor_ip', 'mos_p5')), '10.10.0.12');

    // The latest one-way burst: eight minutes from 70 minutes before the anchor.
    const oneWay = await kpis({group_by: ['sensor_ip'], start: at(-75), end: at(-55)});
    const share = by(oneWay.rows, 'sensor_ip', 'one_way_share');
    assert.equal(highest(share), '10.20.0.21', JSON.stringify(share));

    // The 503 storm: 40 to 30 minutes before the anchor, on the trunk of 10.20.0.22.
    const storm = await kpis({group_by: ['callee_domain'], start: at(-45), end: at(-25)});
    const asr = by(storm.rows, 'callee_domain', 'asr');
    assert.equal(lowest(asr), 'trunk.carrier-three.example', JSON.stringify(asr));
    const globex = await kpis({group_by: ['callee_domain'], operation_id: 'globex', start: at(-45), end: at(-25)});
    assert.equal(lowest(by(globex.rows, 'callee_domain', 'ner')), 'trunk.carrier-three.example');
    console.log(`voip_kpis: mos_avg ${JSON.stringify(mos)}; one_way_share ${JSON.stringify(share)}; ` +
                `asr in the storm ${JSON.stringify(asr)}`);
  });

  test('the lossy route shows in the MOS metrics and in the traces of the same calls', async () => {
    // Average MOS per sensor over 15-minute windows inside the last two hours.
    const window = {start: '-90m', end: '-5m'};
    const range = await call(client, 'query_metrics_range', {
      query: 'sum by (sensor_ip) (increase(voip_call_mos_sum[15m])) / ' +
          'sum by (sensor_ip) (increase(voip_call_mos_count[15m]))',
      ...window,
      step: '5m',
    });
    assert.equal(range.series.length, SENSORS.length);
    const low = [];
    for (const s of range.series) {
      const values = s.values.map((p) => Number(p.value));
      assert.ok(values.length >= 10, `${s.labels.sensor_ip}: ${values.length} points`);
      if (values.every((v) => v < 3)) {
        low.push(s.labels.sensor_ip);
      } else {
        assert.ok(values.every((v) => v > 3.5), `${s.labels.sensor_ip}: ${values}`);
      }
    }
    assert.deepEqual(low, ['10.10.0.12']);

    const search = await call(client, 'search_traces', {
      operation: 'voip.call',
      tags: {'sensor.ip': low[0]},
      mos_lt: 3,
      limit: 5,
      ...window,
    });
    assert.ok(search.traces?.length > 0, JSON.stringify(search));
    for (const t of search.traces) assert.ok(t.mos_min < 3, JSON.stringify(t));
    // A healthy sensor has no such calls in the same window.
    const healthy = await call(client, 'search_traces', {
      operation: 'voip.call',
      tags: {'sensor.ip': '10.10.0.11'},
      mos_lt: 3,
      limit: 5,
      ...window,
    });
    assert.ok(!healthy.traces || healthy.traces.length === 0, JSON.stringify(healthy));

    const trace = await call(client, 'get_trace', {trace_id: search.traces[0].trace_id});
    assert.equal(trace.spans.length, 1);
    const root = trace.spans[0];
    assert.equal(root.operation_name, 'voip.call');
    assert.equal(root.tags['sensor.ip'], low[0]);
    const ops = root.children.map((c) => c.operation_name);
    const requests = root.children.filter((c) => c.operation_name === 'voip.call.sip.request');
    const responses = root.children.filter((c) => c.operation_name === 'voip.call.sip.response');
    assert.ok(requests.some((c) => c.tags['sip.method'] === 'INVITE'), ops.join());
    assert.ok(responses.some((c) => c.tags['sip.response_code'] === '200'), ops.join());
    const streams = root.children.filter((c) => c.operation_name === 'voip.rtp.stream');
    assert.deepEqual(streams.map((s) => s.tags['rtp.side']).sort(), ['a', 'b']);
    for (const s of streams) assert.ok(Number(s.tags['rtp.mos_avg']) < 3, JSON.stringify(s.tags));
  });

  test('the store proxy refuses requests without the right token', {skip: !VIA_PROXY}, async () => {
    const port = world.ports.DEMO_PROXY_PORT;
    const paths = ['/prometheus/api/v1/query?query=up', '/jaeger/api/services'];
    const cases = [
      {headers: {}, status: 401},
      {headers: {Authorization: 'Bearer wrong'}, status: 401},
      {headers: {Authorization: TOKEN}, status: 401},
      {headers: {Authorization: `Bearer ${TOKEN}`}, status: 200},
    ];
    for (const target of paths) {
      for (const c of cases) {
        const res = await request(port, {path: target, headers: c.headers});
        assert.equal(res.status, c.status, `${target} with ${JSON.stringify(c.headers)}`);
      }
    }
    // The tour's calls above went through the proxy and were let in: only the server asks
    // for ranges and trace searches there.
    const log = readFileSync(path.join(dir, 'proxy', 'access.log'), 'utf8');
    assert.match(log, /"(GET|POST) \/prometheus\/api\/v1\/query_range[^"]*" 200 /);
    assert.match(log, /"GET \/jaeger\/api\/traces\?[^"]*" 200 /);
    // And none of the server's was refused: the only 401s are the ones asked for above.
    assert.equal(log.split('\n').filter((l) => / 401 /.test(l)).length, 6, log);
  });
});
