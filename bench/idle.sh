#!/usr/bin/env bash
# Memory of idle keep-alive connections: opens N connections (5000 by default),
# sends one health request on each and keeps them all open, then prints the
# service's VmRSS before and after.
#   BUCKETDESK_BUILD=build/release bench/idle.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-5000}
ulimit -n $((n + 1024)) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
. bench/lib.sh
bench_start_service
rss() { awk '/VmRSS/ {print $2" "$3}' "/proc/$pid/status"; }
echo "idle before: VmRSS=$(rss)"
node --input-type=module -e "
import net from 'node:net';
const port = $port, n = $n, socks = [];
let answered = 0;
await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('only ' + answered + ' of ' + n + ' answered')), 60000);
  let opened = 0;
  const openOne = () => {
    if (opened >= n) return;
    opened++;
    const s = net.connect(port, '127.0.0.1', () => s.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
    s.setNoDelay(true);
    let got = '';
    s.on('data', (d) => {
      got += d;
      if (got.includes('{\"status\":\"ok\"}') && !s.done) {
        s.done = true;
        if (++answered === n) { clearTimeout(timer); resolve(); }
        openOne();
      }
    });
    s.on('error', (e) => { clearTimeout(timer); reject(e); });
    socks.push(s);
  };
  for (let i = 0; i < 200; i++) openOne();  // 200 in flight at a time
});
process.stdout.write('open=' + socks.length + '\n');
// hold them while the shell reads the RSS
await new Promise((r) => setTimeout(r, 1500));
for (const s of socks) s.destroy();
" &
client=$!
sleep 1
for _ in $(seq 600); do
  if ! kill -0 $client 2>/dev/null; then break; fi
  conns=$(ls /proc/$pid/fd 2>/dev/null | wc -l)
  if [ "$conns" -ge "$n" ]; then echo "idle with $n connections: VmRSS=$(rss)"; break; fi
  sleep 0.1
done
wait $client
