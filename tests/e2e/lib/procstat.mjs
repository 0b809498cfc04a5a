// What a running process holds, read from /proc: threads, resident memory, descriptors and
// its established TCP connections to given ports.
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

// The process's established TCP connections whose remote port is one of ports, by port.
export function connectionsTo(pid, ports) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed between the listing and the look
    }
  }
  const counts = Object.fromEntries(ports.map((p) => [p, 0]));
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {
      continue;  // no IPv6
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '01' || !inodes.has(f[9])) continue;  // 01: ESTABLISHED
      const port = parseInt(f[2].split(':')[1], 16);
      if (port in counts) counts[port]++;
    }
  }
  return counts;
}

// Samples a process every periodMs and keeps the peaks, until stop() is called.
export class Sampler {
  constructor(pid, periodMs = 100) {
    this.pid = pid;
    this.peak = {threads: 0, rss: 0, fds: 0};
    this.timer = setInterval(() => this.sample(), periodMs);
    this.sample();
  }

  sample() {
    try {
      const s = status(this.pid);
      this.peak.threads = Math.max(this.peak.threads, s.threads);
      this.peak.rss = Math.max(this.peak.rss, s.rss);
      this.peak.fds = Math.max(this.peak.fds, fdCount(this.pid));
    } catch {
      // the process has gone; the test notices that on its own
    }
  }

  stop() {
    clearInterval(this.timer);
    return this.peak;
  }
}
