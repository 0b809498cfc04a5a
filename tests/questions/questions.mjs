// Questions an on-call VoIP engineer asks of the demo world, each with the tool calls a capable
// assistant would make and a check of the figures the answers must give. The figures are the
// ones demo/simulator/world.cpp scripts, placed relative to the world's anchor (the moment it was
// first started); the README's "Questions to ask" come first.
//
// A question is
//   id, question   its name and the words an engineer would use
//   given(ask)     optional: what the engineer already holds (a number, a Call-ID), looked up
//                  before the question and not counted as the assistant's work
//   calls          the assistant's calls in order: {tool, arguments}, {resource} or {prompt};
//                  arguments may
//                  be a function of the context (earlier results), and a call with `repeat`
//                  runs again while its arguments function gives arguments (a page walk)
//   check(ctx)     throws when a figure is wrong, else returns the figure as one line of text
// The context holds results (one per call made: structuredContent, or the text of a resource or
// prompt),
// given, anchor and now (Unix seconds: the world's anchor and when the question was asked).
import assert from 'node:assert/strict';

const IPS = {11: '10.10.0.11', 12: '10.10.0.12', 21: '10.20.0.21', 22: '10.20.0.22'};
// Trace summaries name a sensor by its ID when the trace carries one, else by its address.
const sensorIP = (s) => IPS[s] ?? s;
// Minutes from the anchor to an RFC 3339 instant (negative: before the world started).
const sinceAnchor = (ctx, t) => (Date.parse(t) / 1000 - ctx.anchor) / 60;
const near = (v, want, tol, what) =>
  assert.ok(Math.abs(v - want) <= tol, `${what}: ${v}, want ${want} ±${tol}`);
const round = (v, digits = 2) => Number(Number(v).toFixed(digits));
const byLabel = (samples, label) =>
  Object.fromEntries(samples.map((s) => [s.labels[label], Number(s.value)]));
const byRow = (rows, label, figure) =>
  Object.fromEntries(rows.map((r) => [r.labels[label], r[figure]]));
const lowest = (values) => Object.entries(values).sort((a, b) => a[1] - b[1])[0][0];
const fmt = (values) =>
  Object.entries(values).map(([k, v]) => `${k} ${round(v)}`).join(', ');

// Calls per second a sensor places at Unix second t, as World::callRate has it: busiest in the
// early afternoon of its business day, a fifth of that at night.
const SENSOR_RATES = [
  {ip: '10.10.0.11', peak: 0.25, utc: -3},
  {ip: '10.10.0.12', peak: 0.2, utc: -3},
  {ip: '10.20.0.21', peak: 0.2, utc: 0},
  {ip: '10.20.0.22', peak: 0.15, utc: 0},
];
function callRate(sensor, t) {
  const hours = t / 3600 + sensor.utc;
  const hour = hours - 24 * Math.floor(hours / 24);
  return sensor.peak * (0.2 + 0.8 * Math.exp(-(((hour - 14) / 4.5) ** 2)));
}
// Mean time a call stays up, ring plus talk, over the world's outcomes (answered 72 % with
// about 7 s of ring and 150 s of talk, the rest a few seconds to half a minute).
const MEAN_HOLDING_S = 116;

// The query under a guide's recipe whose title starts with title.
function recipe(guide, title) {
  const lines = guide.split('\n');
  const at = lines.findIndex((l) => l.startsWith(title));
  assert.ok(at >= 0 && at + 1 < lines.length, `no recipe "${title}" in the guide`);
  return lines[at + 1].trim();
}

// The fraud alerts of a search, grouped by rule and key.
function alertGroups(traces) {
  const groups = {};
  for (const t of traces) {
    const g = (groups[`${t.fraud_rule} ${t.fraud_key}`] ??= {
      rule: t.fraud_rule, key: t.fraud_key, sensors: new Set(), values: [], thresholds: new Set(),
      minutes: [],
    });
    g.sensors.add(sensorIP(t.sensor));
    g.values.push(Number(t.fraud_value));
    g.thresholds.add(Number(t.fraud_threshold));
    g.minutes.push(t.start_time);
  }
  return groups;
}

function checkAlert(ctx, g, {count, sensor, values: [lo, hi], threshold, from, to}) {
  assert.ok(g, 'alert missing');
  assert.ok(Math.abs(g.values.length - count) <= 1, `${g.rule}: ${g.values.length} alerts, want ${count} ±1`);
  assert.deepEqual([...g.sensors], [sensor], `${g.rule} sensors`);
  assert.deepEqual([...g.thresholds], [threshold], `${g.rule} thresholds`);
  for (const v of g.values) assert.ok(v >= lo && v <= hi, `${g.rule} value ${v} outside ${lo}..${hi}`);
  for (const t of g.minutes) {
    const m = sinceAnchor(ctx, t);
    assert.ok(m >= from && m <= to, `${g.rule} at ${t} (${round(m, 1)} min from the start)`);
  }
  const mean = g.values.reduce((a, b) => a + b, 0) / g.values.length;
  return `${g.rule} key ${g.key} ×${g.values.length} on ${sensor}, value ≈ ${round(mean, 0)} ` +
         `against ${threshold}`;
}

export const questions = [
  {
    id: 'sensors',
    question: 'Which tapwire sensors are reporting, and for which tenants?',
    calls: [{resource: 'infra://tapwires'}],
    check(ctx) {
      const text = ctx.results[0];
      // One entry per sensor and service, in TOON: split at each entry's first field.
      const entries = text.split(/\n\s*- SensorIP: /).slice(1).map((e) => ({
        ip: e.split('\n')[0].trim(),
        tenant: /OperationID: (\S+)/.exec(e)?.[1],
        version: /Version: (\S+)/.exec(e)?.[1],
        service: /ServiceName: (\S+)/.exec(e)?.[1],
        scd: /tapwire_fraud_scd_min_duration_s: "([^"]*)"/.exec(e)?.[1],
      }));
      assert.equal(entries.length, 8, text.slice(0, 300));
      const want = {
        '10.10.0.11': ['acme', '2.4.1', '5'],
        '10.10.0.12': ['acme', '2.4.1', '5'],
        '10.20.0.21': ['globex', '2.3.0', '0'],
        '10.20.0.22': ['globex', '2.3.0', '0'],
      };
      for (const e of entries) assert.deepEqual([e.tenant, e.version, e.scd], want[e.ip], e.ip);
      for (const ip of Object.keys(want)) {
        assert.deepEqual(entries.filter((e) => e.ip === ip).map((e) => e.service).sort(),
                         ['tapwire-rtp', 'tapwire-sip'], ip);
      }
      return 'acme: 10.10.0.11, 10.10.0.12 (2.4.1); globex: 10.20.0.21, 10.20.0.22 (2.3.0, ' +
             'short-call rule off); each with tapwire-sip and tapwire-rtp';
    },
  },
  {
    id: 'worst_quality',
    question: 'Which sensor has the worst call quality in the last two hours, and why? Show me a bad call.',
    calls: [
      {tool: 'voip_kpis', arguments: {group_by: ['sensor_ip'], start: '-2h'}},
      {
        tool: 'search_traces',
        arguments: (ctx) => ({
          operation: 'voip.call',
          tags: {'sensor.ip': lowest(byRow(ctx.results[0].rows, 'sensor_ip', 'mos_avg'))},
          mos_lt: 3,
          start: '-2h',
          limit: 5,
        }),
      },
      {tool: 'get_call_flow', arguments: (ctx) => ({trace_id: ctx.results[1].traces[0].trace_id})},
    ],
    check(ctx) {
      const [kpis, search, flow] = ctx.results;
      const mos = byRow(kpis.rows, 'sensor_ip', 'mos_avg');
      assert.equal(lowest(mos), '10.10.0.12', JSON.stringify(mos));
      near(mos['10.10.0.12'], 2.4, 0.3, 'MOS of 10.10.0.12');
      for (const [ip, v] of Object.entries(mos)) if (ip !== '10.10.0.12') near(v, 4.2, 0.2, `MOS of ${ip}`);
      const bad = search.traces[0];
      assert.equal(sensorIP(bad.sensor), '10.10.0.12');
      assert.equal(bad.trunk, 'sip.carrier-two.example');
      assert.ok(bad.mos_min < 3, JSON.stringify(bad));
      assert.equal(flow.media.length, 2, JSON.stringify(flow.media));
      for (const m of flow.media) {
        assert.ok(m.mos < 3, JSON.stringify(m));
        assert.ok(m.loss_pct >= 5 && m.loss_pct <= 12, `loss ${JSON.stringify(m)}`);
        assert.ok(m.jitter_ms >= 35 && m.jitter_ms <= 70, `jitter ${JSON.stringify(m)}`);
      }
      const media = flow.media.map((m) => `${m.side}: MOS ${m.mos}, loss ${m.loss_pct} %, ` +
                                          `jitter ${m.jitter_ms} ms`).join('; ');
      const others = Object.fromEntries(Object.entries(mos).filter(([ip]) => ip !== '10.10.0.12'));
      return `worst MOS 10.10.0.12 ≈ ${mos['10.10.0.12']} (others ${fmt(others)}); bad call ` +
             `${bad.trace_id.slice(-8)} to ${bad.trunk}: ${media}`;
    },
  },
  {
    id: 'fraud_and_storms',
    question: 'Were there fraud alerts or failure storms in the last two hours?',
    calls: [
      {tool: 'search_traces', arguments: {operation: 'voip.fraud.alert', start: '-2h', limit: 40}},
      {
        // The trunks of the sensor whose failure-rate alerts fired, over the minutes they fired.
        tool: 'voip_kpis',
        arguments: (ctx) => {
          const hfr = ctx.results[0].traces.filter((t) => t.fraud_rule === 'high_failure_rate');
          if (hfr.length === 0) return {group_by: ['callee_domain'], start: '-2h'};
          const times = hfr.map((t) => Date.parse(t.start_time) / 1000).sort((a, b) => a - b);
          return {
            group_by: ['callee_domain'],
            operation_id: hfr[0].operation_id,
            start: String(Math.floor(times[0] - 60)),
            end: String(Math.ceil(times[times.length - 1] + 60)),
          };
        },
      },
    ],
    check(ctx) {
      const [alerts, kpis] = ctx.results;
      assert.ok(!alerts.has_more && !alerts.covered, 'every alert of the two hours read');
      const groups = alertGroups(alerts.traces);
      assert.deepEqual(Object.keys(groups).sort(),
                       ['auth_flood 203.0.113.66', 'high_failure_rate 203.0.113.30']);
      const flood = checkAlert(ctx, groups['auth_flood 203.0.113.66'], {
        count: 15, sensor: '10.20.0.22', values: [140, 179], threshold: 20, from: -95, to: -80,
      });
      const hfr = checkAlert(ctx, groups['high_failure_rate 203.0.113.30'], {
        count: 10, sensor: '10.20.0.22', values: [80, 90], threshold: 40, from: -40, to: -30,
      });
      const asr = byRow(kpis.rows, 'callee_domain', 'asr');
      assert.equal(lowest(asr), 'trunk.carrier-three.example', JSON.stringify(asr));
      assert.ok(asr['trunk.carrier-three.example'] <= 0.4, JSON.stringify(asr));
      return `${flood}; ${hfr}; ASR while it fired: ${fmt(asr)}`;
    },
  },
  {
    id: 'asr_vs_yesterday',
    question: 'ASR per trunk now against the same hour yesterday',
    calls: [
      {tool: 'voip_kpis', arguments: {group_by: ['callee_domain']}},
      {tool: 'voip_kpis', arguments: {group_by: ['callee_domain'], start: '-25h', end: '-24h'}},
    ],
    check(ctx) {
      const [now, yesterday] = ctx.results;
      const asr = byRow(now.rows, 'callee_domain', 'asr');
      assert.deepEqual(Object.keys(asr).sort(), [
        'sip.carrier-one.example', 'sip.carrier-two.example', 'trunk.carrier-three.example',
      ]);
      // 72 % of calls are answered; the trunk of the 503 storm, 40 to 30 minutes back, loses
      // most of a sixth of its hour's (about 0.6), and a quiet hour's few calls vary.
      for (const [trunk, v] of Object.entries(asr)) {
        near(v, trunk === 'trunk.carrier-three.example' ? 0.6 : 0.72, 0.15, `ASR of ${trunk}`);
      }
      // The world holds 24 hours before its start: the hour a day ago lies (almost) before it.
      const calls = (rows) => rows.reduce((a, r) => a + r.calls, 0);
      assert.ok(calls(yesterday.rows) <= 0.2 * calls(now.rows),
                `yesterday's hour holds ${calls(yesterday.rows)} calls: ${JSON.stringify(yesterday.rows)}`);
      return `now: ${fmt(asr)}; same hour yesterday: ${yesterday.rows.length} rows, ` +
             `${yesterday.note ?? 'no note'} (the history starts 24 h before the world)`;
    },
  },
  {
    id: 'number_failures',
    question: 'Why did calls from this number fail?',
    // A caller whose call the trunk of 10.20.0.22 refused with 503 during its storm.
    async given(ask, ctx) {
      const found = await ask('search_traces', {
        operation: 'voip.call',
        tags: {'sensor.ip': '10.20.0.22', 'voip.sip.final_response': '503'},
        start: String(ctx.anchor - 40 * 60),
        end: String(ctx.anchor - 30 * 60),
        limit: 1,
      });
      return {number: found.traces[0].caller_number, call: found.traces[0].trace_id};
    },
    calls: [
      {
        tool: 'search_traces',
        arguments: (ctx) => ({tags: {'voip.caller.number': ctx.given.number}, start: '-2h'}),
      },
      {
        tool: 'get_call_flow',
        arguments: (ctx) => ({
          trace_id: ctx.results[0].traces.find((t) => t.call_state === 'failed').trace_id,
        }),
      },
    ],
    check(ctx) {
      const [calls, flow] = ctx.results;
      const failed = calls.traces.filter((t) => t.call_state === 'failed');
      const storm = failed.find((t) => t.trace_id === ctx.given.call);
      assert.ok(storm, `the 503 call is among ${JSON.stringify(failed)}`);
      assert.equal(storm.final_response, '503');
      assert.equal(storm.trunk, 'trunk.carrier-three.example');
      assert.equal(sensorIP(storm.sensor), '10.20.0.22');
      const m = sinceAnchor(ctx, storm.start_time);
      assert.ok(m >= -40 && m <= -30, `at ${round(m, 1)} min from the start`);
      assert.ok(flow.outcome.state === 'failed' && /^[456]\d\d /.test(flow.outcome.final_response),
                JSON.stringify(flow.outcome));
      const reasons = failed.map((t) => `${t.final_response} via ${t.trunk}`).join(', ');
      return `${calls.traces.length} calls from ${ctx.given.number}, ${failed.length} failed ` +
             `(${reasons}); the storm call: 503 at ${round(m, 0)} min; flow: ${flow.outcome.final_response}`;
    },
  },
  {
    id: 'one_way_trend',
    question: 'Is one-way audio getting worse?',
    calls: [
      {tool: 'query_metrics', arguments: {query: 'sum by (sensor_ip) (increase(voip_calls_one_way_audio[24h]))'}},
      {
        tool: 'query_metrics_range',
        arguments: (ctx) => ({
          query: `sum(increase(voip_calls_one_way_audio{sensor_ip="${
              lowest(Object.fromEntries(Object.entries(byLabel(ctx.results[0].samples, 'sensor_ip'))
                                            .map(([k, v]) => [k, -v])))}"}[10m])) > 2`,
          start: '-24h',
          step: '5m',
        }),
      },
    ],
    check(ctx) {
      const [day, range] = ctx.results;
      const total = byLabel(day.samples, 'sensor_ip');
      const top = lowest(Object.fromEntries(Object.entries(total).map(([k, v]) => [k, -v])));
      assert.equal(top, '10.20.0.21', JSON.stringify(total));
      for (const [ip, v] of Object.entries(total)) {
        if (ip !== top) assert.ok(v * 3 <= total[top], `one-way calls a day: ${fmt(total)}`);
      }
      // Points more than half an hour apart belong to different bursts.
      const bursts = [];
      for (const p of range.series[0]?.values ?? []) {
        const m = sinceAnchor(ctx, p.timestamp);
        const b = bursts[bursts.length - 1];
        if (b && m - b.last <= 30) {
          b.last = m;
          if (Number(p.value) > b.peak) {
            b.peak = Number(p.value);
            b.peakAt = m;
          }
        } else {
          bursts.push({first: m, last: m, peak: Number(p.value), peakAt: m});
        }
      }
      // Eight minutes every four hours, from 70 minutes before the start back. A 10-minute
      // window of the other calls' one-way audio (a muted call whose sides differ, now and
      // then) may pass the query's floor, but never as high as a burst; such a window next to
      // a burst joins it, so a burst is placed by its peak, which lies within the 10-minute
      // window after the burst began.
      const onSchedule = (b) => {
        const phase = (((b.peakAt + 70) % 240) + 240) % 240;
        return phase <= 30 || phase >= 235;
      };
      const scheduled = bursts.filter(onSchedule);
      assert.ok(scheduled.length >= 4 && scheduled.length <= 6, `bursts ${JSON.stringify(bursts)}`);
      for (const b of [...bursts].sort((x, y) => y.peak - x.peak).slice(0, 3)) {
        assert.ok(onSchedule(b), `a burst of ${b.peak} at ${round(b.first, 0)} min is off the schedule`);
      }
      return `one-way calls a day: ${fmt(total)}; bursts on ${top} at ` +
             `${scheduled.map((b) => `${round(b.first, 0)} (${round(b.peak, 0)})`).join(', ')} min from ` +
             `the start: every four hours, not growing; ${bursts.length - scheduled.length} other windows`;
    },
  },
  {
    id: 'fraud_rules',
    question: 'Which fraud rules fired this shift (the last eight hours), and for which keys?',
    // Alerts are spans of tapwire-sip (list_trace_tags says so): naming it spares the trace
    // store a walk over every stream of the shift.
    calls: [{
      tool: 'search_traces',
      arguments: {tapwire: 'tapwire-sip', operation: 'voip.fraud.alert', start: '-8h', limit: 50},
    }],
    check(ctx) {
      const [alerts] = ctx.results;
      assert.ok(!alerts.has_more && !alerts.covered, 'every alert of the shift read');
      const groups = alertGroups(alerts.traces);
      assert.deepEqual(Object.keys(groups).sort(), [
        'auth_flood 203.0.113.66', 'high_failure_rate 203.0.113.30', 'rapid_call_count 551130049999',
      ]);
      return [
        checkAlert(ctx, groups['auth_flood 203.0.113.66'], {
          count: 15, sensor: '10.20.0.22', values: [140, 179], threshold: 20, from: -95, to: -80,
        }),
        checkAlert(ctx, groups['high_failure_rate 203.0.113.30'], {
          count: 10, sensor: '10.20.0.22', values: [80, 90], threshold: 40, from: -40, to: -30,
        }),
        // A caller dialling in a loop, once a day, 6 h 10 min before the start.
        checkAlert(ctx, groups['rapid_call_count 551130049999'], {
          count: 1, sensor: '10.10.0.11', values: [41, 41], threshold: 30, from: -371, to: -369,
        }),
      ].join('; ');
    },
  },
  {
    id: 'worst_calls',
    question: 'Show me the worst calls of the last two hours',
    calls: [
      {
        tool: 'search_traces',
        arguments: {tapwire: 'tapwire-sip', operation: 'voip.call', start: '-2h', order_by: 'mos',
                    order_dir: 'asc', limit: 10},
      },
      {
        // A sorted search that ranked only part of the window is continued from where it stopped.
        tool: 'search_traces',
        repeat: true,
        arguments: (ctx) => {
          const last = ctx.results[ctx.results.length - 1];
          if (!last.has_more || !last.covered) return null;
          return {tapwire: 'tapwire-sip', operation: 'voip.call', start: String(ctx.now - 7200),
                  end: last.next_end, order_by: 'mos', order_dir: 'asc', limit: 10};
        },
      },
    ],
    check(ctx) {
      const last = ctx.results[ctx.results.length - 1];
      assert.ok(!last.has_more, 'the walk reached the start of the window');
      const worst = ctx.results.flatMap((r) => r.traces)
                        .filter((t) => t.mos_min !== undefined)
                        .sort((a, b) => a.mos_min - b.mos_min)
                        .slice(0, 10);
      assert.equal(worst.length, 10);
      for (const t of worst) {
        assert.equal(sensorIP(t.sensor), '10.10.0.12', JSON.stringify(t));
        assert.ok(t.mos_min >= 1.9 && t.mos_min < 2.0, JSON.stringify(t));
      }
      return `10 worst all on 10.10.0.12 via ${worst[0].trunk}, MOS ${worst[0].mos_min}..` +
             `${worst[9].mos_min}; ${ctx.results.length} pages`;
    },
  },
  {
    id: 'active_calls',
    question: 'How many calls are up right now, per sensor?',
    calls: [{tool: 'query_metrics', arguments: {query: 'sum by (sensor_ip) (voip_calls_active)'}}],
    check(ctx) {
      const active = byLabel(ctx.results[0].samples, 'sensor_ip');
      assert.equal(Object.keys(active).length, 4, JSON.stringify(active));
      const total = Object.values(active).reduce((a, b) => a + b, 0);
      // Little's law: arrivals per second times the mean holding time.
      const want = SENSOR_RATES.reduce((a, s) => a + callRate(s, ctx.now), 0) * MEAN_HOLDING_S;
      near(total, want, 3 * Math.sqrt(want) + 3, 'calls up');
      return `${total} calls up (${fmt(active)}); the call rate gives ≈ ${round(want, 0)}`;
    },
  },
  {
    id: 'loss_per_sensor',
    question: 'What is the packet loss per sensor over the last 15 minutes?',
    calls: [{
      tool: 'query_metrics',
      arguments: {query: 'sum by (sensor_ip) (rate(voip_call_loss_pct_sum[15m])) / ' +
                         'sum by (sensor_ip) (rate(voip_call_loss_pct_count[15m]))'},
    }],
    check(ctx) {
      const loss = byLabel(ctx.results[0].samples, 'sensor_ip');
      assert.equal(Object.keys(loss).length, 4, JSON.stringify(loss));
      // The lossy route loses 5-12 % of packets, the others up to 0.6 %.
      near(loss['10.10.0.12'], 8.5, 1.5, 'loss % of 10.10.0.12');
      for (const [ip, v] of Object.entries(loss)) if (ip !== '10.10.0.12') near(v, 0.3, 0.2, `loss % of ${ip}`);
      return `loss %: ${fmt(loss)}`;
    },
  },
  {
    id: 'trunk_keepalive',
    question: 'Are the trunks answering our keepalives, and how fast?',
    calls: [
      {
        tool: 'query_metrics',
        arguments: {query: 'sum by (sensor_ip) (rate(voip_keepalive_rtt_ms_sum[30m])) / ' +
                           'sum by (sensor_ip) (rate(voip_keepalive_rtt_ms_count[30m]))'},
      },
      {
        tool: 'query_metrics',
        arguments: {query: 'sum by (sensor_ip, result) (increase(voip_keepalives_total[2h]))'},
      },
    ],
    check(ctx) {
      const [rtt, results] = ctx.results;
      const ms = byLabel(rtt.samples, 'sensor_ip');
      // Probes over the lossy route take 60-140 ms, the others 8-30 ms.
      near(ms['10.10.0.12'], 100, 12, 'keepalive RTT of 10.10.0.12');
      for (const [ip, v] of Object.entries(ms)) if (ip !== '10.10.0.12') near(v, 19, 5, `keepalive RTT of ${ip}`);
      const count = {};
      for (const s of results.samples) {
        (count[s.labels.sensor_ip] ??= {success: 0, timeout: 0, failed: 0})[s.labels.result] = Number(s.value);
      }
      const share = (ip, r) => count[ip][r] / (count[ip].success + count[ip].timeout + count[ip].failed);
      // One probe every 30 s: 240 in two hours; a tenth time out on the lossy route, and the
      // 503 storm fails those of 10.20.0.22 for ten minutes.
      near(share('10.10.0.12', 'timeout'), 0.1, 0.06, 'timeout share of 10.10.0.12');
      near(share('10.20.0.22', 'failed'), 20 / 240, 0.03, 'failed share of 10.20.0.22');
      for (const ip of ['10.10.0.11', '10.20.0.21']) {
        assert.ok(share(ip, 'timeout') <= 0.05 && share(ip, 'failed') === 0, JSON.stringify(count[ip]));
      }
      return `RTT ms: ${fmt(ms)}; timeouts on 10.10.0.12 ${round(share('10.10.0.12', 'timeout') * 100, 0)} %, ` +
             `failed on 10.20.0.22 ${round(count['10.20.0.22'].failed, 0)} probes`;
    },
  },
  {
    id: 'sip_ladder',
    question: 'Show me the SIP ladder of this Call-ID from the last hour',
    // A call the caller gave up on while it rang.
    async given(ask) {
      const found = await ask('search_traces', {
        operation: 'voip.call', tags: {'voip.call.state': 'cancelled'}, start: '-1h', limit: 1,
      });
      return {callId: found.traces[0].sip_call_id, trace: found.traces[0].trace_id};
    },
    calls: [
      {
        tool: 'search_traces',
        arguments: (ctx) => ({tapwire: 'tapwire-sip', tags: {'voip.call_id': ctx.given.callId}, start: '-2h'}),
      },
      {tool: 'get_call_flow', arguments: (ctx) => ({trace_id: ctx.results[0].traces[0].trace_id})},
    ],
    check(ctx) {
      const [search, flow] = ctx.results;
      assert.deepEqual(search.traces.map((t) => t.trace_id), [ctx.given.trace]);
      const labels = flow.messages.map((m) => m.split(' ').slice(2).join(' '));
      assert.deepEqual(labels, ['INVITE', '100 Trying', '180 Ringing', 'CANCEL', '200 OK (CANCEL)',
                                '487 Request Terminated', 'ACK']);
      assert.equal(flow.outcome.state, 'cancelled');
      assert.match(flow.diagram, /^sequenceDiagram\n/);
      return `${ctx.given.callId}: ${labels.join(' → ')}; ring ${flow.timings.ring_s} s`;
    },
  },
  {
    id: 'registration_failures',
    question: 'Are phones failing to register? From where?',
    calls: [
      {
        tool: 'search_traces',
        arguments: {operation: 'voip.register', tags: {'voip.register.auth_failed': 'true'}, start: '-2h', limit: 5},
      },
      {tool: 'get_trace', arguments: (ctx) => ({trace_id: ctx.results[0].traces[0].trace_id})},
    ],
    check(ctx) {
      const [search, trace] = ctx.results;
      assert.equal(search.traces.length, 5);
      for (const t of search.traces) {
        assert.equal(sensorIP(t.sensor), '10.20.0.22');
        const m = sinceAnchor(ctx, t.start_time);
        assert.ok(m >= -95 && m <= -80, `a failed REGISTER at ${round(m, 1)} min`);
      }
      const tags = trace.spans[0].tags;
      assert.match(tags['voip.register.contact_ip'], /@203\.0\.113\.66:/);
      assert.equal(tags['voip.register.user_agent'], 'friendly-scanner');
      assert.equal(tags['voip.register.response_code'], '403');
      return `failed REGISTERs on 10.20.0.22 until ${round(sinceAnchor(ctx, search.traces[0].start_time), 0)} ` +
             `min from the start, from 203.0.113.66 (friendly-scanner), 403`;
    },
  },
  {
    id: 'query_guide_recipes',
    question: 'ASR and average MOS per sensor over the last hour, by the query guide',
    calls: [
      {prompt: 'how_to_query'},
      {tool: 'query_metrics', arguments: (ctx) => ({query: recipe(ctx.results[0], 'ASR')})},
      {tool: 'query_metrics', arguments: (ctx) => ({query: recipe(ctx.results[0], 'Average MOS')})},
    ],
    check(ctx) {
      const [, asr, mos] = ctx.results;
      assert.equal(asr.samples.length, 1, JSON.stringify(asr.samples));
      near(Number(asr.samples[0].value), 0.7, 0.1, 'ASR');
      const bySensor = byLabel(mos.samples, 'sensor_ip');
      assert.equal(Object.keys(bySensor).length, 4, JSON.stringify(bySensor));
      near(bySensor['10.10.0.12'], 2.4, 0.3, 'MOS of 10.10.0.12');
      for (const [ip, v] of Object.entries(bySensor)) if (ip !== '10.10.0.12') near(v, 4.2, 0.2, `MOS of ${ip}`);
      return `ASR ${round(asr.samples[0].value)}; MOS ${fmt(bySensor)}`;
    },
  },
];
