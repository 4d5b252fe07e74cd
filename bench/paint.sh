#!/usr/bin/env bash
# Benchmark of the page's first paint on a cold load: a fresh headless
# Chromium (a new profile, so nothing cached) opens the page of a running
# program and reads the browser's own paint timings (first paint, first
# contentful paint) and the end of DOMContentLoaded, for a phone's window
# (390x844) and a desktop's (1280x900).
#   ./bench/paint.sh [runs]     default 7 a window; the median is shown
# The camera is GStreamer's videotestsrc at 640x480; the program runs with
# its defaults and 5 pictures in its gallery. Talks to 127.0.0.1 only
# (chromedriver on a free port). Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

runs=${1:-7}
lumivex_setup chromium chromium-driver
lumivex_bench_build lumivex

scratch=$(mktemp -d "$build/paint.XXXXXX")
server=""
driver=""
plain=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    lumivex_bench_stop "$driver"
    lumivex_bench_stop "$plain"
    lumivex_bench_stop "$server"
    rm -rf "$scratch"
}
trap cleanup EXIT

lumivex_bench_program "$scratch" \
    "videotestsrc pattern=smpte ! video/x-raw,width=640,height=480 ! videoconvert ! video/x-raw,format=BGR ! appsink"
# A gallery to fill: pictures taken through the shell, one a second.
for _ in $(seq 5); do echo "picture" >&3; sleep 1; done

# For comparison, the same cold load of a page of one line, which is what
# the browser's start of a page costs by itself.
mkdir "$scratch/plain"
echo '<!DOCTYPE html><title>plain</title><p>One line.</p>' >"$scratch/plain/index.html"
plain_port=$(lumivex_free_port)
python3 -m http.server "$plain_port" --bind 127.0.0.1 --directory "$scratch/plain" >/dev/null 2>&1 &
plain=$!

driver_port=$(lumivex_free_port)
chromedriver --port="$driver_port" --allowed-ips=127.0.0.1 >"$scratch/driver.log" 2>&1 &
driver=$!

python3 - "$driver_port" "$port" "$runs" "$scratch" "$plain_port" <<'PYTHON'
import json, statistics, sys, time, urllib.request

driver, port, runs, scratch, plain = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]

def call(method, path, body=None):
    request = urllib.request.Request('http://127.0.0.1:%s%s' % (driver, path), method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={'Content-Type': 'application/json'})
    with urllib.request.urlopen(request, timeout=120) as reply:
        return json.loads(reply.read())['value']

for _ in range(100):
    try:
        call('GET', '/status')
        break
    except OSError:
        time.sleep(0.1)

# The page's timings once it has painted: first paint, first contentful
# paint, DOMContentLoaded (ms from the start of the navigation), and the
# bytes of the page's own files (HTML, style, script).
timings = '''
const paint = {};
for (const e of performance.getEntriesByType('paint')) paint[e.name] = e.startTime;
const navigation = performance.getEntriesByType('navigation')[0];
const files = performance.getEntriesByType('resource').filter(r => /\\/page\\//.test(r.name))
    .reduce((sum, r) => sum + r.transferSize, navigation.transferSize);
return paint['first-contentful-paint'] ? [paint['first-paint'], paint['first-contentful-paint'],
    navigation.domContentLoadedEventEnd, files] : null;
'''
print('%-22s %10s %10s %10s %10s' % ('cold load, median of %d' % runs, 'FP ms', 'FCP ms', 'DCL ms', 'page KB'))
for label, width, height, address in (('phone 390x844', 390, 844, port), ('desktop 1280x900', 1280, 900, port),
                                      ('a page of one line', 390, 844, plain)):
    results = []
    for run in range(runs):
        session = call('POST', '/session', {'capabilities': {'alwaysMatch': {
            'browserName': 'chrome', 'goog:chromeOptions': {'binary': '/usr/bin/chromium', 'args': [
                '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
                '--user-data-dir=%s/profile-%s-%d-%d' % (scratch, address, width, run),
                '--window-size=%d,%d' % (width, height)]}}}})['sessionId']
        try:
            call('POST', '/session/%s/url' % session, {'url': 'http://127.0.0.1:%s/' % address})
            for _ in range(300):
                value = call('POST', '/session/%s/execute/sync' % session, {'script': timings, 'args': []})
                if value:
                    results.append(value)
                    break
                time.sleep(0.1)
        finally:
            call('DELETE', '/session/%s' % session)
    column = lambda i: statistics.median(r[i] for r in results)
    print('%-22s %10.0f %10.0f %10.0f %10.1f' % (label, column(0), column(1), column(2), column(3) / 1024))
PYTHON
