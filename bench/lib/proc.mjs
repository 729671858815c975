// What /proc tells about a process the benchmark started (Linux only).
//   statusKiB(pid, field = 'VmRSS', gone = 0)   a /proc/PID/status figure in KiB; `gone` once the process is gone
//   residentMiB(pid, field = 'VmRSS') the same in MiB (VmHWM for the peak)
//   procStatus(pid)                   {rssMiB, threads}; NaN once the process is gone
//   fdFigures(pid, tmpdir)            {fds, tmp}: open descriptors, and temporary files in tmpdir
//   resetPeak(pid)                    starts VmHWM again from the current VmRSS
import fs from 'node:fs';

function statusField(text, field) {
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(text)?.[1] ?? NaN);
}

export function statusKiB(pid, field = 'VmRSS', gone = 0) {
  try {
    return statusField(fs.readFileSync(`/proc/${pid}/status`, 'utf8'), field) || 0;
  } catch {
    return gone;
  }
}

export function residentMiB(pid, field = 'VmRSS') {
  return statusKiB(pid, field) / 1024;
}

export function procStatus(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return { rssMiB: statusField(s, 'VmRSS') / 1024, threads: statusField(s, 'Threads') };
  } catch {
    return { rssMiB: NaN, threads: NaN };
  }
}

// Temporary files are names in tmpdir plus descriptors that point into it (a file
// opened with O_TMPFILE, or removed while open, has no name there).
export function fdFigures(pid, tmpdir) {
  let fds = 0;
  let tmpFds = 0;
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      fds++;
      try {
        if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith(tmpdir + '/')) tmpFds++;
      } catch { /* closed meanwhile */ }
    }
  } catch {
    return { fds: NaN, tmp: NaN };
  }
  let names = 0;
  try { names = fs.readdirSync(tmpdir).length; } catch { /* gone */ }
  return { fds, tmp: names + tmpFds };
}

// Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
export function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}
