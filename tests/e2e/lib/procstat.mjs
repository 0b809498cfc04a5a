// What a running process holds and uses, read from /proc: threads, resident memory, CPU time,
// descriptors and its TCP connections to given ports.
import {readdirSync, readFileSync, readlinkSync} from 'node:fs';

// Threads and resident set size (bytes) from /proc/PID/status.
export function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
  return {threads: field('Threads'), rss: field('VmRSS') * 1024};
}

export function fdCount(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// The process's TCP sockets whose remote port is one of ports: per port, how many are
// established and how many are in any other state (say CLOSE_WAIT: the peer has closed and
// the process still holds its end).
const TCP_STATES = {
  '01': 'ESTABLISHED',
  '02': 'SYN_SENT',
  '03': 'SYN_RECV',
  '04': 'FIN_WAIT1',
  '05': 'FIN_WAIT2',
  '06': 'TIME_WAIT',
  '07': 'CLOSE',
  '08': 'CLOSE_WAIT',
  '09': 'LAST_ACK',
  '0B': 'CLOSING',
};

export function socketsTo(pid, ports) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed between the listing and the look
    }
  }
  const out = Object.fromEntries(ports.map((p) => [p, {established: 0, other: {}}]));
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {
      continue;  // no IPv6
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !inodes.has(f[9])) continue;
      const port = parseInt(f[2].split(':')[1], 16);
      if (!(port in out)) continue;
      if (f[3] === '01') {
        out[port].established++;
      } else {
        const state = TCP_STATES[f[3]] ?? f[3];
        out[port].other[state] = (out[port].other[state] ?? 0) + 1;
      }
    }
  }
  return out;
}

// Connections waiting to be accepted on this process's listening sockets of the given ports:
// a stand-in store that falls behind shows here, before its slowness is blamed on the server.
export function acceptQueue(ports) {
  let waiting = 0;
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = readFileSync(`/proc/self/net/${table}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A') continue;  // 0A: LISTEN
      if (ports.includes(parseInt(f[1].split(':')[1], 16))) {
        waiting += parseInt(f[4].split(':')[1], 16);
      }
    }
  }
  return waiting;
}

// Time the process's threads have spent ready to run but waiting for a CPU, in ms, summed
// (/proc/PID/task/TID/schedstat). On a shared machine this is what stretches latencies that
// the process itself cannot help.
export function runQueueWaitMs(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[1]);
    } catch {
      // the thread ended between the listing and the look
    }
  }
  return ns / 1e6;
}

// CPU time the process has used so far, in seconds (user and system).
export function cpuSeconds(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime, stime in clock ticks (USER_HZ)
}

// Samples a process every periodMs and keeps the peaks, until stop() is called; with
// listenPorts, also the peak of connections waiting at those ports of this process.
export class Sampler {
  constructor(pid, {periodMs = 100, listenPorts = []} = {}) {
    this.pid = pid;
    this.listenPorts = listenPorts;
    this.peak = {threads: 0, rss: 0, fds: 0, acceptQueue: 0};
    this.timer = setInterval(() => this.sample(), periodMs);
    this.sample();
  }

  sample() {
    try {
      const s = status(this.pid);
      this.peak.threads = Math.max(this.peak.threads, s.threads);
      this.peak.rss = Math.max(this.peak.rss, s.rss);
      this.peak.fds = Math.max(this.peak.fds, fdCount(this.pid));
      if (this.listenPorts.length > 0) {
        this.peak.acceptQueue = Math.max(this.peak.acceptQueue, acceptQueue(this.listenPorts));
      }
    } catch {
      // the process has gone; the test notices that on its own
    }
  }

  stop() {
    clearInterval(this.timer);
    return this.peak;
  }
}
