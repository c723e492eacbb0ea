// Starts the demo server (path in $MRC_DEMO) on a system-chosen loopback port and resolves once
// it has printed its "Listening on http://HOST:PORT" line. Stop it with `await demo.stop()`.
// Each demo keeps its paired devices in a temporary folder of its own (XDG_STATE_HOME), removed
// when it stops, unless `stateHome` names one to keep across restarts.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export async function startDemo(args = [], { timeoutMs = 15000, stateHome } = {}) {
  const exe = process.env.MRC_DEMO;
  if (!exe) throw new Error('MRC_DEMO is not set (path of the mrc-demo program)');
  const ownState = !stateHome;
  const state = stateHome || fs.mkdtempSync(path.join(os.tmpdir(), 'mrc-demo-state-'));
  const proc = spawn(exe, ['--host', '127.0.0.1', '--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, XDG_STATE_HOME: state },
  });
  const removeState = () => { if (ownState) fs.rmSync(state, { recursive: true, force: true }); };
  proc.once('exit', removeState);
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`mrc-demo did not start in time: ${out}${err}`)), timeoutMs);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Listening on http:\/\/([0-9.]+):(\d+)/);
      const needCode = args.includes('on') && args[args.indexOf('--auth') + 1] === 'on';
      const code = out.match(/Pairing code: (\d{6})/);
      if (m && (!needCode || code)) {
        clearTimeout(timer);
        resolve({ host: m[1], port: Number(m[2]), code: code ? code[1] : null });
      }
    });
    proc.on('exit', (c) => { clearTimeout(timer); reject(new Error(`mrc-demo exited with ${c}: ${out}${err}`)); });
  });
  const base = `http://${ready.host}:${ready.port}`;
  return {
    ...ready,
    base,
    proc,
    output: () => out,
    stateHome: state,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode; // already ended
      const done = new Promise((r) => proc.once('exit', (c) => r(c)));
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      const c = await done;
      clearTimeout(t);
      return c;
    },
  };
}
