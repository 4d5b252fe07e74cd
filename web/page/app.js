'use strict';
// The page of the web interface: one live stream at most (the gallery shows
// still pictures), let go while the page is hidden; the rest is polled from
// the JSON API, one request at a time, and the pictures are loaded one after
// another, so that the page holds two connections (the stream and one kept
// alive for the rest) and the server room for many pages. A board of several
// cameras opens on a grid of their live views, one scaled stream a tile,
// and a camera's view is this page at its addresses. When the server is
// busy the page says so and tries again after a growing pause, instead of
// showing states it does not know.

// Opened at an address with the login in it (http://user:password@board/),
// the page could fetch nothing: browsers refuse requests to such addresses.
// It goes on at the same address without the login, which the browser, told
// it once, now sends by itself.
try {
  new Request('/');
} catch (e) {
  // location.href is the address without its login.
  location.replace(location.href);
}

const blank = 'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';
const pageSize = 24;
const $ = (id) => document.getElementById(id);
let playing = null; // the video or clip shown instead of the live view, as the lists give it
let motionOn = false;
let lastNewest = null;
let retryPause = 0; // ms before the next try while the server is busy; 0 when it answers
let refreshTimer = null;
let streamPause = 0;
// Where the camera shown lives: with one camera at the old addresses; with
// several, the chosen one's as /api/cameras lists them.
const at = { api: '/api', files: '' };
let cameras = null; // the board's cameras when it has several, else null
let shown = null; // of those, the one whose view is shown; null: the grid
let view = 0; // counts the changes of view: answers for the one before are dropped
function gridShown() { return !!cameras && !shown; }

// Thrown when the server is past its capacity or cannot be reached.
class Busy extends Error {}

// Pictures load one at a time, each once the one before has: the browser
// then reuses the one connection it keeps instead of opening more.
const imageQueue = [];
let imageLoading = false;
function loadImage(img, url) {
  img.dataset.src = url;
  imageQueue.push(img);
  if (!imageLoading) {
    // Once the list that holds it is in the page.
    imageLoading = true;
    setTimeout(nextImage, 0);
  }
}
function nextImage() {
  const img = imageQueue.shift();
  if (!img) { imageLoading = false; return; }
  imageLoading = true;
  const done = () => { img.onload = img.onerror = null; nextImage(); };
  img.onload = img.onerror = done;
  if (!img.isConnected || img.getAttribute('src') === img.dataset.src) { done(); return; }
  img.src = img.dataset.src;
}

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

function size(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (bytes >= 1024 && i < units.length - 1) { bytes /= 1024; ++i; }
  return (i ? bytes.toFixed(1) : bytes) + ' ' + units[i];
}

// Times are shown in the browser's own zone, named; the files' names carry UTC.
function localTime(date) {
  return date.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit',
                                         minute: '2-digit', second: '2-digit', timeZoneName: 'short' });
}
// The live view passes the camera's own pictures on, without the band: the
// time stands beside it while the camera delivers, and only then.
let cameraState = null;
function showLiveTime() {
  $('live-time').textContent = cameraState === 'open' ? localTime(new Date()) : '';
}
setInterval(showLiveTime, 1000);
function clock(iso) {
  return localTime(new Date(iso));
}
// "20160102T030405" (UTC) as a Date.
function stampDate(stamp) {
  const n = (from, count) => Number(stamp.substr(from, count));
  return new Date(Date.UTC(n(0, 4), n(4, 2) - 1, n(6, 2), n(9, 2), n(11, 2), n(13, 2)));
}
function pictureTime(name) { return stampDate(name.substr(4, 15)); }

// Keeps the children of container as the items, in order, reusing the
// element of each key that is there already: focus, scroll and loaded
// pictures stay across refreshes.
function sync(container, items, keyOf, create, update) {
  const old = new Map();
  for (const child of Array.from(container.children)) old.set(child.dataset.key, child);
  let at = container.firstElementChild;
  for (const item of items) {
    const key = String(keyOf(item));
    let e = old.get(key);
    if (e) old.delete(key);
    else { e = create(item); e.dataset.key = key; }
    if (update) update(e, item);
    if (e !== at) container.insertBefore(e, at);
    else at = at.nextElementSibling;
  }
  for (const e of old.values()) e.remove();
}

function button(text, className, onClick, label) {
  const b = element('button', text, className);
  b.type = 'button';
  if (label) b.setAttribute('aria-label', label);
  // A button whose action is a request stays disabled until it is answered,
  // so that a double tap does it once.
  b.addEventListener('click', async (event) => {
    const running = onClick(event);
    if (!running || typeof running.then !== 'function') return;
    b.disabled = true;
    try { await running; } finally { b.disabled = false; }
  });
  return b;
}

function duration(seconds) {
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// Every request waits for the one before: one connection.
let apiQueue = Promise.resolve();
function api(method, path, body) {
  const run = apiQueue.then(() => request(method, path, body));
  apiQueue = run.catch(() => {});
  return run;
}

async function request(method, path, body) {
  const options = { method, headers: {} };
  if (method !== 'GET') {
    // Changes are sent as JSON from this page's own origin; the server
    // refuses them otherwise.
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body || {});
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (e) {
    throw new Busy('not reachable');
  }
  // Past the server's capacity (a 503 that says when to come back).
  if (response.status === 503 && response.headers.has('Retry-After')) {
    throw new Busy('busy');
  }
  let data = {};
  try { data = await response.json(); } catch (e) { /* no body */ }
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}


// The one stream of the page: the live view, unless a video is shown frame
// by frame in its place, or the page is hidden.
function updateStream() {
  const live = $('live');
  const streaming = !document.hidden && !playing && !gridShown();
  live.hidden = !!playing;
  $('player').hidden = !playing;
  $('player-view').hidden = !playing;
  $('live-actions').hidden = !!playing;
  $('view-title').textContent = playing ? playing.name : 'Live view';
  const quality = $('quality');
  quality.hidden = !fullQuality && !savingData();
  quality.textContent = fullQuality ? 'Save data' : 'Full quality';
  if (!streaming) live.src = blank;
  else if (live.src !== new URL(liveUrl(), location.href).href) live.src = liveUrl();
  updateGridStreams();
}

// On a phone's screen, or when the browser says data saving is on, the live
// view is the stream scaled to the view's width at 5 pictures a second (a
// fifth of the full stream's bytes or less), and the newest picture a thumbnail,
// unless the owner asked for full quality.
let fullQuality = localStorage.getItem('lumivex-full-quality') === '1';
const narrowScreen = window.matchMedia('(max-width: 600px)');
function savingData() {
  return narrowScreen.matches || !!(navigator.connection && navigator.connection.saveData);
}
function liveUrl() {
  if (fullQuality || !savingData()) return at.files + '/stream.mjpg';
  // At most 576 pixels wide: sharp enough on a phone of 2 or 3 device
  // pixels a pixel, at a quarter or less of their bytes.
  const width = Math.max(160, Math.min(576, Math.round(
      document.querySelector('.screen').clientWidth * (window.devicePixelRatio || 1))));
  return at.files + '/stream.mjpg?width=' + (width - width % 2) + '&fps=5';
}
narrowScreen.addEventListener('change', updateStream);
$('quality').addEventListener('click', () => {
  fullQuality = !fullQuality;
  localStorage.setItem('lumivex-full-quality', fullQuality ? '1' : '0');
  updateStream();
  lastNewest = null;
  refresh();
});

// A live view refused (all the streams' places taken) is asked for again
// after a growing pause.
$('live').addEventListener('error', () => {
  if (playing || document.hidden || !$('live').src.includes('/stream.mjpg')) return;
  $('live').src = blank;
  streamPause = Math.min(streamPause ? streamPause * 2 : 1000, 30000);
  setTimeout(updateStream, streamPause);
});
$('live').addEventListener('load', () => { if ($('live').src.includes('/stream.mjpg')) streamPause = 0; });

// Full screen for the live view and for a recording, whose controls then lie
// over the picture. Where the browser has no full screen for an element (an
// iPhone's) or refuses it, the box fills the window instead.
function toggleFullscreen() {
  const screen = document.querySelector('.screen');
  if (document.fullscreenElement) { document.exitFullscreen(); return; }
  if (screen.classList.contains('full')) { screen.classList.remove('full'); return; }
  const fill = () => screen.classList.add('full');
  if (!screen.requestFullscreen) { fill(); return; }
  const asked = screen.requestFullscreen();
  if (asked && asked.catch) asked.catch(fill);
}
// The player's button says which way it goes.
function showFullscreen() {
  const full = !!document.fullscreenElement || document.querySelector('.screen').classList.contains('full');
  $('player-fullscreen').textContent = full ? 'Leave full screen' : 'Full screen';
}
document.addEventListener('fullscreenchange', showFullscreen);
new MutationObserver(showFullscreen).observe(document.querySelector('.screen'), { attributeFilter: ['class'] });
$('fullscreen').addEventListener('click', toggleFullscreen);
$('player-fullscreen').addEventListener('click', toggleFullscreen);
$('live').addEventListener('click', toggleFullscreen);
$('player').addEventListener('click', toggleFullscreen);
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') document.querySelector('.screen').classList.remove('full');
});

// The player asks for one frame at a time, always the newest one wanted:
// dragging the slider shows frames as fast as they come, and playing waits
// for each frame before the next. It names a video by its first stamp
// (stableUrl), which follows a video that a timelapse grows and renames at
// every period; while the video is recording the player asks for its frame
// count now and then, and a player that reached the end waits there for the
// next frame instead of stopping.
const player = { base: '', info: null, frames: 0, fps: 1, wanted: 0, shown: -1, loading: -1, running: false,
                 timer: null, asked: 0, request: 0, url: null, pendingUrl: null, time: null, follow: null,
                 waiting: false };
const followPeriod = 2000;

function play(video, base) {
  playing = video;
  player.base = (video.stableUrl || base + encodeURIComponent(video.name)) + '/frames/';
  player.info = base.endsWith('/videos/') ? at.api + '/videos/' + encodeURIComponent(video.name.substr(0, 15))
                                          : null;
  player.frames = video.frames;
  player.fps = video.fps || 1;
  player.shown = -1;
  player.loading = -1;
  player.waiting = false;
  player.pendingUrl = null;
  ++player.request;
  $('player-slider').max = Math.max(0, video.frames - 1);
  updateStream();
  showRecording();
  showFrame(0);
  setRunning(video.frames > 1);
  follow();
  $('live-view').scrollIntoView({ behavior: 'smooth' });
}

function stopPlayer() {
  setRunning(false);
  clearTimeout(player.follow);
  playing = null;
  ++player.request;
  $('player').removeAttribute('src');
  if (player.url) URL.revokeObjectURL(player.url);
  player.url = null;
  document.querySelector('.screen').classList.remove('full');
  if (document.fullscreenElement) document.exitFullscreen();
  updateStream();
}

function showRecording() {
  $('player-recording').hidden = !(playing && playing.recording);
}

// While the video grows: its frames so far, and whether it still grows.
function follow() {
  clearTimeout(player.follow);
  if (!playing || !playing.recording || !player.info) return;
  const video = playing;
  player.follow = setTimeout(async () => {
    try {
      const now = await api('GET', player.info);
      if (playing !== video) return;
      grown(now);
    } catch (e) {
      // Asked again at the next turn.
    }
    if (playing) follow();
  }, followPeriod);
}

function grown(video) {
  playing = video;
  player.frames = video.frames;
  player.fps = video.fps || player.fps;
  $('player-slider').max = Math.max(0, video.frames - 1);
  $('view-title').textContent = video.name;
  showRecording();
  if (player.waiting && player.shown + 1 < player.frames) {
    player.waiting = false;
    showFrame(player.shown + 1);
  } else if (player.waiting && !video.recording) {
    player.waiting = false;
    setRunning(false);
  }
  describeFrame(true);
}

function showFrame(n) {
  player.wanted = Math.max(0, Math.min(player.frames - 1, n));
  $('player-slider').value = player.wanted;
  fetchFrame();
}

// Fetched rather than loaded as an image, for the time the answer gives.
function fetchFrame() {
  if (player.loading >= 0 || player.wanted === player.shown || !playing) return;
  const n = player.loading = player.wanted;
  const request = ++player.request;
  player.asked = performance.now();
  fetch(player.base + n + '.jpg').then(async (response) => {
    if (!response.ok) throw new Error(response.statusText);
    const blob = await response.blob();
    if (request !== player.request) return;
    player.time = response.headers.get('X-Frame-Time');
    if (player.url) URL.revokeObjectURL(player.url);
    player.url = player.pendingUrl = URL.createObjectURL(blob);
    $('player').src = player.url;
  }).catch(() => {
    if (request === player.request) { player.time = null; frameArrived(false); }
  });
}

function frameArrived(ok) {
  if (player.loading < 0) return;
  player.shown = player.loading;
  player.loading = -1;
  describeFrame(ok);
  if (player.wanted !== player.shown) { fetchFrame(); return; }
  if (player.running) {
    if (player.shown + 1 >= player.frames) {
      if (playing && playing.recording) {
        player.waiting = true;
        describeFrame(ok);
      } else setRunning(false);
      return;
    }
    const period = 1000 / (player.fps * Number($('player-speed').value));
    clearTimeout(player.timer);
    player.timer = setTimeout(() => { if (player.running) showFrame(player.shown + 1); },
                              Math.max(0, period - (performance.now() - player.asked)));
  }
}
// Only the image of the frame last fetched counts: one of a video played
// before may still arrive.
function imageArrived(ok) {
  if (!player.pendingUrl || $('player').src !== player.pendingUrl) return;
  player.pendingUrl = null;
  frameArrived(ok);
}
$('player').addEventListener('load', () => imageArrived(true));
$('player').addEventListener('error', () => imageArrived(false));

// "Frame 3 of 120 · 2 Jan 2016, 04:04:05 CET": the time the frame was taken,
// which the video keeps; for a video written before it kept them, the time
// taken as evenly spread between the first and last picture of its name.
function describeFrame(ok) {
  const v = playing;
  if (!v || player.shown < 0) return;
  let text = 'Frame ' + (player.shown + 1) + ' of ' + player.frames;
  if (player.time) {
    text += ' · ' + localTime(new Date(player.time));
  } else {
    const first = stampDate(v.name.substr(0, 15)), last = stampDate(v.name.substr(18, 15));
    const at = player.frames > 1 ? first.getTime() + (last - first) * player.shown / (player.frames - 1) : first.getTime();
    text += ' · ' + (player.frames > 1 ? 'about ' : '') + localTime(new Date(at)) +
        ' · the video spans ' + localTime(first) + ' to ' + localTime(last);
  }
  if (player.waiting) text += ' · the newest frame, more to come';
  if (!ok) text += ' (this frame could not be read)';
  $('player-frame').textContent = text;
}

function setRunning(running) {
  player.running = running;
  player.waiting = false;
  clearTimeout(player.timer);
  $('player-toggle').textContent = running ? 'Pause' : 'Play';
  if (running) {
    if (player.shown + 1 >= player.frames) {
      if (playing && playing.recording && player.shown >= 0) player.waiting = true;
      else showFrame(0);
    } else if (player.loading < 0) showFrame(player.shown + 1);
  }
}

$('player-toggle').addEventListener('click', () => setRunning(!player.running));
$('player-back').addEventListener('click', () => { setRunning(false); showFrame(player.wanted - 1); });
$('player-forward').addEventListener('click', () => { setRunning(false); showFrame(player.wanted + 1); });
$('player-slider').addEventListener('input', () => { setRunning(false); showFrame(Number($('player-slider').value)); });
$('player-close').addEventListener('click', stopPlayer);

function showNewest(name) {
  if (!name) {
    $('newest').hidden = true;
    $('newest-none').hidden = false;
    return;
  }
  $('newest').hidden = false;
  $('newest-none').hidden = true;
  if (name !== lastNewest) {
    lastNewest = name;
    loadImage($('newest'), at.files + '/pictures/' + encodeURIComponent(name) +
        (savingData() && !fullQuality ? '?width=640' : ''));
    $('newest-link').href = at.files + '/pictures/' + encodeURIComponent(name);
  }
}

function showStatus(status) {
  const camera = $('camera');
  cameraState = status.camera.state;
  showLiveTime();
  camera.textContent = (status.cameraName || 'camera') + ': ' + status.camera.state +
      (status.camera.state === 'lost' && status.camera.reason ? ' (' + status.camera.reason + ')' : '');
  camera.className = 'badge ' + status.camera.state;
  sync($('timelapses'), status.timelapses, t => t.number, (t) => {
    const card = element('li', undefined, 'card');
    card.dataset.number = t.number;
    const head = element('div', undefined, 'head');
    head.append(element('strong', undefined, 'title'), element('span', undefined, 'started'));
    const stop = button('Stop', 'secondary', async () => {
      if (!confirm('Stop timelapse ' + t.number + '? Its pictures and videos stay.')) return;
      try { await api('DELETE', at.api + '/timelapses/' + t.number); } catch (e) { alert(e.message); }
      refresh();
    });
    const actions = element('div', undefined, 'actions');
    actions.append(stop, button('Make a video', 'secondary', () => openRenderDialog(renderFolderOf(card.timelapse.videoPath))));
    card.append(head, element('p', undefined, 'schedule'), element('p', undefined, 'taken'),
                element('div', undefined, 'video'), actions);
    return card;
  }, (card, t) => {
    card.timelapse = t;
    card.querySelector('.title').textContent = 'Timelapse ' + t.number + (t.name ? ' · ' + t.name : '');
    card.querySelector('.started').textContent = 'since ' + (t.started ? clock(t.started) : t.startedAt);
    card.querySelector('.schedule').textContent = describeSchedule(t.schedule) + (t.picPath ? ' · in ' + t.videoPath : '');
    card.querySelector('.taken').textContent = counted(t.taken, 'picture', 'pictures') +
        (t.failed ? ' (' + t.failed + ' failed)' : '') +
        (t.missed ? ' (' + t.missed + ' missed while the camera was lost)' : '');
    const video = card.querySelector('.video');
    video.replaceChildren(element('span', 'Last video: ', 'label'), element('span', t.lastVideo || '–', 'name'));
    // Too few pictures for a video yet is a wait, not an error.
    if (t.waitingForPictures && !t.lastError)
      video.append(element('div', 'waiting for a second picture', 'message waiting'));
    if (t.lastError) video.append(element('div', t.lastError, 'message error'));
  });
  $('no-timelapses').hidden = status.timelapses.length > 0;
  showMotion(status.motion);
  // Each place on its own filesystem: a timelapse's folder may be another
  // disk than the working directory's.
  const places = status.timelapses.filter(t => t.freeSpace !== null)
      .map(t => 'timelapse ' + t.number + ' ' + size(t.freeSpace));
  if (status.motion.freeSpace !== null && status.motion.freeSpace !== undefined)
    places.push('motion ' + size(status.motion.freeSpace));
  showStorage(status.retention, status.uploads);
  $('footer').textContent = status.version + ' · free space ' +
      (places.length ? places.join(', ') : size(status.freeSpace)) +
      (status.retention && status.retention.keptBytes ? ' · kept media ' + size(status.retention.keptBytes) : '');
}

// What each kind of media takes and what retention did with it, as of the
// last sweep, and where the copies off the board stand.
const storageKinds = [['motionEvents', 'Motion events'], ['timelapsePictures', 'Timelapse pictures'],
                      ['timelapseFolders', 'Timelapse folders'], ['shots', 'Shots']];
function showStorage(retention, uploads) {
  const lines = [];
  if (!retention || !retention.lastSweep) {
    lines.push('Not counted yet: the first sweep is still to come.');
  } else {
    for (const [key, label] of storageKinds) {
      const kind = retention[key];
      const stamp = /\d{8}T\d{6}/.exec(kind.oldest);
      lines.push(label + ': ' + kind.items + ' using ' + size(kind.bytes) +
          (kind.keptBytes ? ' (' + size(kind.keptBytes) + ' kept)' : '') +
          (kind.removedItemsLastDay ? '; ' + kind.removedItemsLastDay + ' removed in the last day (' +
              size(kind.removedLastDay) + ')' : '') +
          (kind.oldest ? '; oldest ' + (stamp ? localTime(stampDate(stamp[0])) : kind.oldest) : ''));
    }
    if (retention.backlog) lines.push('Retention is clearing a backlog over its next sweeps.');
  }
  const list = $('storage');
  while (list.children.length > lines.length) list.lastChild.remove();
  lines.forEach((line, i) => {
    if (!list.children[i]) list.append(element('li'));
    if (list.children[i].textContent !== line) list.children[i].textContent = line;
  });
  const copies = $('uploads');
  copies.hidden = !uploads;
  if (uploads) {
    copies.textContent = 'Copies to ' + uploads.remote + ': ' +
        (uploads.items ? uploads.items + ' waiting (' + size(uploads.bytes) + ')' : 'none waiting') +
        ', ' + uploads.copied + ' made since the start' +
        (uploads.lastError ? '; last error ' + uploads.lastError : '');
    copies.className = 'message' + (uploads.failing ? ' error' : '');
  }
}

// A star that keeps an item from retention and loop recording, or lets it go.
function keepButton(path, kept) {
  return button('☆', 'secondary small keep', async () => {
    try {
      await api(kept() ? 'DELETE' : 'POST', path() + '/keep');
    } catch (e) {
      alert(e.message);
    }
    refresh();
  }, 'Keep');
}

function showKept(star, kept) {
  star.textContent = kept ? '★' : '☆';
  star.setAttribute('aria-label', kept ? 'Kept: click to let retention remove it' : 'Keep from retention');
  star.title = star.getAttribute('aria-label');
}

async function remove(what, path) {
  if (!confirm('Delete ' + what + '?')) return;
  try {
    await api('DELETE', path);
  } catch (e) {
    alert(e.message);
  }
  refresh();
}

// Each list pages through anchors: a page is what comes before a name, so
// that it holds the same items while new ones arrive.
const lists = {
  // held: while the owner looks at page 1 of the gallery, the time after its
  // newest picture, so that the page stays as it is; fresh: how many have
  // come since.
  pictures: { path: '/pictures', anchors: [null], held: null, fresh: 0 },
  videos: { path: '/videos', anchors: [null] },
  events: { path: '/motion/events', anchors: [null] },
};
let day = '';

// Days are the viewer's: the server is told this browser's offset from UTC
// (minutes east), as it is now.
function dayQuery(chosen) {
  return 'day=' + chosen + '&offset=' + -new Date().getTimezoneOffset();
}
function zoneName() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC' + -new Date().getTimezoneOffset() / 60;
}

function listUrl(list) {
  const anchor = list.anchors[list.anchors.length - 1] || list.held;
  return at.api + list.path + '?size=' + pageSize + (day ? '&' + dayQuery(day) : '') +
      (anchor ? '&before=' + encodeURIComponent(anchor) : '');
}

function showPager(id, result) {
  const list = lists[id];
  const page = list.anchors.length;
  list.next = result.next;
  $(id + '-page').textContent = 'page ' + page + ' of ' + Math.max(1, Math.ceil(result.total / pageSize)) +
      ' (' + result.total + (day ? ' on ' + day : '') + ')';
  $(id + '-newer').disabled = page === 1;
  $(id + '-older').disabled = !result.next;
}

for (const id of Object.keys(lists)) {
  $(id + '-newer').addEventListener('click', () => {
    if (lists[id].anchors.length > 1) lists[id].anchors.pop();
    lists[id].held = null;
    refresh();
  });
  $(id + '-older').addEventListener('click', () => { if (lists[id].next) lists[id].anchors.push(lists[id].next); refresh(); });
}

function videoSpan(v) {
  return localTime(stampDate(v.name.substr(0, 15))) + ' – ' + localTime(stampDate(v.name.substr(18, 15)));
}

function showVideos(result) {
  sync($('videos'), result.videos, v => v.name, (v) => {
    const card = element('li', undefined, 'card');
    const actions = element('div', undefined, 'actions');
    const download = element('a', 'Download');
    download.href = at.files + '/videos/' + encodeURIComponent(v.name);
    download.download = v.name;
    actions.append(button('Play', '', () => play(card.video, at.files + '/videos/')), download,
                   button('Delete', 'secondary danger',
                          () => remove('the video ' + v.name, at.files + '/videos/' + encodeURIComponent(v.name))),
                   keepButton(() => at.api + '/videos/' + encodeURIComponent(v.name), () => card.video.kept));
    const recording = element('span', '\u25CF Recording', 'badge recording');
    recording.title = 'A running timelapse adds to this video';
    card.append(element('p', undefined, 'title'), element('p', undefined, 'facts'),
                element('p', v.name, 'name'), recording, actions);
    return card;
  }, (card, v) => {
    card.video = v;
    showKept(card.querySelector('.keep'), v.kept);
    card.querySelector('.title').textContent = videoSpan(v);
    card.querySelector('.recording').hidden = !v.recording;
    card.querySelector('.facts').textContent = counted(v.frames, 'frame', 'frames') + ' · ' + duration(v.seconds) +
        ' · ' + size(v.size);
  });
  $('no-videos').hidden = result.videos.length > 0;
  showPager('videos', result);
}

function showMotion(motion) {
  motionOn = motion.on;
  const state = $('motion-state');
  const waiting = motion.on && motion.waitingForCamera;
  state.textContent = motion.on ? (waiting ? 'waiting for the camera' : motion.inEvent ? 'motion now' : 'watching') : 'off';
  state.className = 'badge ' + (motion.on ? (waiting ? 'waiting' : motion.inEvent ? 'event' : 'on') : '');
  const toggle = $('motion-toggle');
  toggle.textContent = motion.on ? 'Stop watching' : 'Start watching';
  toggle.className = motion.on ? 'secondary' : '';
  let text = motion.events + (motion.events === 1 ? ' event' : ' events') + ' so far';
  const last = motion.last;
  if (last) {
    text += '; the last at ' + clock(last.first) + ', ' + last.seconds.toFixed(1) + ' s, ' +
        last.largest.toFixed(1) + '% of the picture changed';
    if (last.error) text += ' (' + last.error + ')';
  }
  $('motion-last').textContent = text + '.';
  $('motion-last').className = last && last.error ? 'message error' : 'message';
}

// An event as a card: its picture's thumbnail beside its local time, its
// clip's length and its actions.
function showEvents(result) {
  sync($('events'), result.events, e => e.started, (e) => {
    const card = element('li', undefined, 'card');
    const picture = element('a', undefined, 'picture');
    if (e.picture) {
      picture.href = e.picture.url;
      const img = element('img', undefined, 'thumb');
      img.alt = e.picture.name;
      img.width = 160;
      img.height = 120;
      loadImage(img, e.picture.url + '?width=160');
      picture.append(img);
    }
    const actions = element('div', undefined, 'actions');
    const name = e.clip ? e.clip.name : e.picture.name;
    if (e.clip) {
      const download = element('a', 'Download');
      download.href = at.files + '/motion/' + encodeURIComponent(e.clip.name);
      download.download = e.clip.name;
      actions.append(button('Play', '', () => play(card.event.clip, at.files + '/motion/')), download);
    }
    actions.append(button('Delete', 'secondary danger',
                          () => remove('the event of ' + clock(e.started),
                                       at.files + '/motion/' + encodeURIComponent(name))),
                   keepButton(() => at.api + '/motion/events/' + encodeURIComponent(name),
                              () => (card.event.clip || card.event.picture).kept));
    const about = element('div', undefined, 'about');
    const time = element('time', clock(e.started), 'title');
    time.dateTime = e.started;
    about.append(time, element('p', undefined, 'facts'), actions);
    card.append(picture, about);
    return card;
  }, (card, e) => {
    card.event = e;
    showKept(card.querySelector('.keep'), (e.clip || e.picture).kept);
    card.querySelector('.facts').textContent = e.clip ? 'clip ' + duration(e.clip.seconds) + ' · ' + size(e.clip.size)
                                                       : 'no clip';
  });
  $('no-events').hidden = result.total > 0;
  showPager('events', result);
}

// Page 1 of the gallery holds still while the owner looks at it (it is in
// view) or has scrolled: pictures arriving then are counted on a button
// that brings them in, instead of pushing the ones looked at along.
function galleryWatched() {
  const box = $('pictures').getBoundingClientRect();
  return window.scrollY > 0 || (box.top < window.innerHeight && box.bottom > 0);
}
function holdGallery(result) {
  const list = lists.pictures;
  if (list.anchors.length > 1 || !result.pictures.length) {
    list.held = null;
  } else if (!list.held) {
    const after = new Date(pictureTime(result.pictures[0].name).getTime() + 1000);
    list.held = after.toISOString().replace(/[-:]/g, '').substr(0, 15);
  }
  list.fresh = list.held ? result.newer || 0 : 0;
  $('pictures-fresh').hidden = !list.fresh;
  $('pictures-fresh').textContent = counted(list.fresh, 'new picture', 'new pictures');
}
$('pictures-fresh').addEventListener('click', () => {
  lists.pictures.held = null;
  refresh();
});

function showPictures(result) {
  sync($('pictures'), result.pictures, p => p.name, (p) => {
    const figure = element('figure');
    const link = element('a');
    link.href = at.files + '/pictures/' + encodeURIComponent(p.name);
    const img = element('img');
    img.alt = p.name;
    img.width = 320;
    img.height = 240;
    loadImage(img, at.files + '/pictures/' + encodeURIComponent(p.name) + '?width=320');
    link.append(img);
    const caption = element('figcaption');
    caption.append(element('span', localTime(pictureTime(p.name))),
                   button('×', 'secondary danger small',
                          () => remove('the picture of ' + localTime(pictureTime(p.name)),
                                       at.files + '/pictures/' + encodeURIComponent(p.name)),
                          'Delete this picture'));
    figure.append(link, caption);
    figure.title = p.name;
    return figure;
  });
  showPager('pictures', result);
  holdGallery(result);
}

// What the page shows while it does not know the server's state.
function showBusy(reason) {
  $('camera').textContent = reason === 'busy' ? 'busy, retrying' : 'not reachable, retrying';
  $('camera').className = 'badge lost';
  $('no-timelapses').hidden = true;
  $('motion-state').textContent = '…';
  $('motion-state').className = 'badge';
}

// One refresh at a time: a click during one asks for another after it.
let refreshing = null;
let refreshAgain = false;
function refresh() {
  if (refreshing) {
    refreshAgain = true;
    return;
  }
  refreshing = update().finally(() => {
    refreshing = null;
    if (refreshAgain) {
      refreshAgain = false;
      refresh();
    }
  });
}

async function update() {
  clearTimeout(refreshTimer);
  const asked = view;
  try {
    if (gridShown()) {
      const list = await api('GET', '/api/cameras');
      retryPause = 0;
      if (asked === view) showGrid(list.cameras);
      refreshTimer = setTimeout(poll, 3000);
      return;
    }
    if (!galleryWatched()) lists.pictures.held = null;
    const status = await api('GET', at.api + '/status');
    const videos = await api('GET', listUrl(lists.videos));
    const pictures = await api('GET', listUrl(lists.pictures));
    const events = await api('GET', listUrl(lists.events));
    retryPause = 0;
    // Another camera's view was opened meanwhile: it asks for its own.
    if (asked !== view) return;
    showStatus(status);
    showVideos(videos);
    showPictures(pictures);
    showEvents(events);
    showNewest(pictures.newest || null);
  } catch (e) {
    if (e instanceof Busy) {
      retryPause = Math.min(retryPause ? retryPause * 2 : 1000, 30000);
      showBusy(e.message);
    } else {
      $('camera').textContent = 'error: ' + e.message;
      $('camera').className = 'badge lost';
    }
  }
  refreshTimer = setTimeout(poll, retryPause || 3000);
}

function poll() {
  if (document.hidden) refreshTimer = setTimeout(poll, 3000);
  else refresh();
}

function chooseDay(value) {
  day = value;
  $('day').value = value;
  $('day-delete').hidden = !value;
  $('day-render').hidden = !value;
  $('day-message').textContent = value ? 'Days in your time zone, ' + zoneName() + '.' : '';
  for (const b of $('days').children) b.setAttribute('aria-pressed', String(b.dataset.day === value));
  for (const list of Object.values(lists)) {
    list.anchors = [null];
    list.held = null;
  }
  refresh();
}

// The days with footage, newest first, each a button with its counts; asked
// for now and then and after a deletion (it reads every file's name).
async function showDays() {
  if (gridShown()) return;
  const asked = view;
  let result;
  try {
    result = await api('GET', at.api + '/days?offset=' + -new Date().getTimezoneOffset());
  } catch (e) {
    return;
  }
  if (asked !== view) return;
  const strip = $('days');
  sync(strip, result.days, d => d.day, (d) => {
    const b = button('', 'secondary day', () => chooseDay(day === d.day ? '' : d.day));
    b.dataset.day = d.day;
    b.append(element('span', '', 'date'), element('span', '', 'counts'));
    return b;
  }, (b, d) => {
    const [year, month, dayOfMonth] = d.day.split('-').map(Number);
    b.children[0].textContent = new Date(year, month - 1, dayOfMonth)
        .toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    const counts = [counted(d.pictures, 'picture', 'pictures'), counted(d.videos, 'video', 'videos'),
                    counted(d.events, 'event', 'events')];
    b.children[1].textContent = [d.pictures, d.videos, d.events].join(' · ');
    b.title = d.day + ': ' + counts.join(', ');
    b.setAttribute('aria-label', b.title);
    b.setAttribute('aria-pressed', String(d.day === day));
  });
  $('no-days').hidden = result.days.length > 0;
}
setInterval(() => { if (!document.hidden) showDays(); }, 60000);
$('day').addEventListener('change', () => chooseDay($('day').value));
$('day-all').addEventListener('click', () => chooseDay(''));
const dayPaths = ['/pictures', '/videos', '/motion/events'];
function counted(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
$('day-delete').addEventListener('click', async () => {
  if (!day) return;
  const button = $('day-delete');
  button.disabled = true;
  try {
    const totals = [];
    for (const path of dayPaths) totals.push((await api('GET', at.api + path + '?' + dayQuery(day) + '&size=1')).total);
    const what = [counted(totals[0], 'picture', 'pictures'), counted(totals[1], 'video', 'videos'),
                  counted(totals[2], 'motion event', 'motion events')];
    if (!confirm('Delete ' + what.slice(0, 2).join(', ') + ' and ' + what[2] + ' of ' + day +
                 ' (' + zoneName() + ')? Starred items and what is still being written are kept.')) return;
    const deleted = [], kept = [];
    for (const path of dayPaths) {
      const result = await api('DELETE', at.api + path + '?' + dayQuery(day));
      deleted.push(...result.deleted);
      kept.push(...result.kept);
    }
    showDays();
    $('day-message').textContent = 'Deleted ' + deleted.length + '.' +
        (kept.length ? ' Kept, starred or still being written: ' + kept.join(', ') : '');
  } catch (e) {
    $('day-message').textContent = e.message;
  } finally {
    button.disabled = false;
  }
  refresh();
});

$('take').addEventListener('click', async () => {
  const message = $('take-message');
  $('take').disabled = true;
  message.className = 'message';
  message.textContent = 'Taking a picture…';
  try {
    const picture = await api('POST', at.api + '/pictures');
    message.textContent = 'Saved ' + picture.name;
    // The owner's own picture comes in at once, even into a gallery held still.
    lists.pictures.held = null;
    refresh();
  } catch (e) {
    message.className = 'message error';
    message.textContent = e.message;
  }
  $('take').disabled = false;
});

// "10 s", "1.5 min", "an hour", "2 hours": a span of milliseconds in words.
function span(ms, article) {
  const units = [[3600000, 'hour', 'hours'], [60000, 'minute', 'minutes'], [1000, 's', 's']];
  for (const [size, one, many] of units) {
    if (ms >= size || size === 1000) {
      const value = Math.round(ms / size * 100) / 100;
      if (value === 1 && size !== 1000) return (article ? (size === 3600000 ? 'an ' : 'a ') : '') + one;
      return value + ' ' + (size === 1000 ? 's' : value === 1 ? one : many);
    }
  }
  return ms + ' ms';
}

// A running timelapse's schedule in the form's words rather than the API's
// milliseconds.
function describeSchedule(s) {
  return 'a picture every ' + span(s.intervalSnap) + '; every ' + span(s.intervalCreate) + ' a video at ' + s.fps +
      ' fps' + (s.start ? '; the first after ' + span(s.start) : '');
}

// The form's values in milliseconds, or the first fault.
function readForm(form) {
  const values = {};
  for (const name of ['start', 'intervalSnap', 'intervalCreate']) {
    const text = form.elements[name].value.trim();
    const number = Number(text);
    const label = form.elements[name].closest('label').firstChild.textContent.trim();
    if (text === '' || !/^[0-9]*\.?[0-9]+$/.test(text) || !Number.isFinite(number))
      return { error: label + ': a number, such as 10 or 1.5' };
    const ms = Math.round(number * Number(form.elements[name + 'Unit'].value));
    if (name !== 'start' && ms < 1) return { error: label + ': more than 0' };
    if (ms > 2147483647) return { error: label + ': at most about 24 days' };
    values[name] = ms;
  }
  const fps = form.elements.fps.value.trim();
  if (!/^[0-9]+$/.test(fps) || Number(fps) < 1 || Number(fps) > 1000)
    return { error: 'Video frames a second: a whole number from 1 to 1000' };
  values.fps = Number(fps);
  values.videos = form.elements.videos.value;
  values.name = form.elements.name.value.trim();
  return { values };
}

function describeForm() {
  const form = $('start-form');
  const read = readForm(form);
  if (read.error) {
    $('start-summary').textContent = read.error;
    $('start-summary').className = 'message error';
    return read;
  }
  const v = read.values;
  const pictures = v.intervalCreate / v.intervalSnap;
  const plays = pictures / v.fps;
  $('start-summary').className = 'message';
  $('start-summary').textContent = 'A picture every ' + span(v.intervalSnap) + '; every ' + span(v.intervalCreate) +
      ' a video at ' + v.fps + ' fps, so ' + span(v.intervalCreate, true) + ' plays in ' + span(plays * 1000) +
      (v.start ? '; the first picture after ' + span(v.start) : '') +
      (v.videos === 'latest' ? '. One video grows.' : '. A new video each time.');
  return read;
}
$('start-form').addEventListener('input', describeForm);
$('start-form').addEventListener('change', describeForm);

let starting = false;
$('start-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  // One start a tap: a second one while the first is asked for does nothing.
  if (starting) return;
  const message = $('start-message');
  const read = describeForm();
  if (read.error) {
    message.className = 'message error';
    message.textContent = read.error;
    return;
  }
  const submit = $('start-form').querySelector('button[type="submit"]');
  starting = submit.disabled = true;
  try {
    const started = await api('POST', at.api + '/timelapses', read.values);
    message.className = 'message';
    message.textContent = 'Timelapse ' + started.number + ' started in the folder ' + started.folder;
    refresh();
  } catch (e) {
    message.className = 'message error';
    message.textContent = e.message;
  } finally {
    starting = submit.disabled = false;
  }
});

$('motion-toggle').addEventListener('click', async () => {
  const toggle = $('motion-toggle'), message = $('motion-message');
  toggle.disabled = true;
  message.className = 'message';
  message.textContent = '';
  try {
    showMotion(await api(motionOn ? 'DELETE' : 'POST', at.api + '/motion'));
  } catch (e) {
    message.className = 'message error';
    message.textContent = e.message;
  }
  toggle.disabled = false;
});

document.addEventListener('visibilitychange', updateStream);

describeForm();

// ---- Films: "Make a video" of a timelapse's pictures, rendered on the board.
// Kept apart from the lists and the player above: it only reads the day
// chosen there and the running timelapses.

let renderId = 0; // the film followed, 0: none
let renderTimer = null;

// "20160102T030405": the UTC stamp of a local date and time.
function utcStamp(date) {
  return date.toISOString().replace(/[-:]/g, '').substring(0, 15);
}

// A running timelapse's folder as a film names it: its own folder's name
// ("20160102T030405Z-garden"), else "." for the working directory's.
function renderFolderOf(videoPath) {
  const parts = videoPath.split('/').filter(p => p);
  const last = parts.length ? parts[parts.length - 1] : '';
  return /^\d{8}T\d{6}Z/.test(last) ? last : '.';
}

// Of the folder given, else of the first running timelapse's.
async function openRenderDialog(folder) {
  const form = $('render-form');
  $('render-message').textContent = '';
  form.elements.day.value = day || new Date().toISOString().substring(0, 10);
  form.elements.span.value = day ? 'day' : 'all';
  const list = $('render-folders');
  list.replaceChildren(element('option'));
  list.firstChild.value = '.';
  try {
    const status = await api('GET', at.api + '/status');
    for (const t of status.timelapses) {
      const option = element('option');
      option.value = renderFolderOf(t.videoPath);
      list.append(option);
    }
    if (status.timelapses.length) form.elements.folder.value = renderFolderOf(status.timelapses[0].videoPath);
  } catch (e) { /* the folder is typed */ }
  if (typeof folder === 'string') form.elements.folder.value = folder;
  showRenderFields();
  $('render-dialog').showModal();
}

function showRenderFields() {
  const form = $('render-form');
  for (const label of form.querySelectorAll('[data-span]')) label.hidden = label.dataset.span !== form.elements.span.value;
  for (const label of form.querySelectorAll('[data-pace]')) label.hidden = label.dataset.pace !== form.elements.pace.value;
}

// The request of the form, or an error to show.
function readRenderForm() {
  const f = $('render-form').elements;
  const body = { folder: f.folder.value.trim() || '.', fps: f.fps.value.trim(), width: Number(f.width.value) };
  if (f.span.value === 'day') {
    if (!f.day.value) return { error: 'Choose a day' };
    // The page's days are the viewer's own: from its midnight to the next.
    const [y, m, d] = f.day.value.split('-').map(Number);
    body.from = utcStamp(new Date(y, m - 1, d, 0, 0, 0));
    body.to = utcStamp(new Date(y, m - 1, d, 23, 59, 59));
  } else if (f.span.value === 'between') {
    if (!f.from.value || !f.to.value) return { error: 'Give both times' };
    body.from = utcStamp(new Date(f.from.value));
    body.to = utcStamp(new Date(f.to.value));
  }
  if (f.pace.value === 'seconds') body.seconds = f.seconds.value.trim();
  else if (f.pace.value === 'every') body.every = f.every.value.trim();
  return { body };
}

function describeRender(r) {
  if (r.state === 'running') {
    return r.framesTotal ? 'Frame ' + r.framesDone + ' of ' + r.framesTotal +
        (r.secondsLeft !== null ? ', about ' + duration(Math.ceil(r.secondsLeft)) + ' left' : '') +
        (r.encoder ? ' (' + r.encoder + ')' : '') : 'Starting…';
  }
  if (r.state === 'queued') return 'Waiting for the film before it';
  if (r.state === 'done') return 'Done: ' + r.name + (r.encoder ? ' (' + r.encoder + ')' : '');
  return r.state === 'cancelled' ? 'Cancelled' : 'Failed: ' + r.reason;
}

function showRender(r) {
  const bar = $('render-bar');
  $('render-progress').hidden = false;
  bar.max = Math.max(1, r.framesTotal);
  bar.value = r.state === 'done' ? bar.max : r.framesDone;
  $('render-state').textContent = describeRender(r);
  $('render-cancel').hidden = r.state !== 'running' && r.state !== 'queued';
  if (r.state === 'done' && r.url) {
    const video = $('render-video');
    if (video.getAttribute('src') !== r.url) video.src = r.url;
    $('render-download').href = r.url;
    $('render-download').setAttribute('download', r.name);
    $('render-result').hidden = false;
  }
}

async function followRender() {
  clearTimeout(renderTimer);
  if (!renderId) return;
  let r;
  const asked = view;
  try {
    r = await api('GET', at.api + '/renders/' + renderId);
  } catch (e) {
    renderTimer = setTimeout(followRender, 3000);
    return;
  }
  if (asked !== view) return;
  showRender(r);
  if (r.state === 'running' || r.state === 'queued') renderTimer = setTimeout(followRender, 1000);
  else showRenders();
}

// The films made before, newest first, each a link.
async function showRenders() {
  if (gridShown()) return;
  const asked = view;
  let result;
  try { result = await api('GET', at.api + '/renders'); } catch (e) { return; }
  if (asked !== view) return;
  const list = $('renders');
  list.replaceChildren();
  for (const r of result.renders.slice().reverse()) {
    const item = element('li');
    if (r.url) {
      const link = element('a', r.name);
      link.href = r.url;
      item.append(link, ' ' + r.folder);
    } else {
      item.append(r.name + ' ' + r.folder + ': ' + describeRender(r));
    }
    list.append(item);
  }
}

$('render-open').addEventListener('click', () => openRenderDialog());
$('day-render').addEventListener('click', () => openRenderDialog());
$('render-form').addEventListener('change', showRenderFields);
$('render-form').addEventListener('submit', async (event) => {
  if (event.submitter && event.submitter.value !== 'start') return;
  event.preventDefault();
  const read = readRenderForm();
  const message = $('render-message');
  if (read.error) { message.textContent = read.error; return; }
  $('render-start').disabled = true;
  try {
    const r = await api('POST', at.api + '/renders', read.body);
    $('render-dialog').close();
    $('render-result').hidden = true;
    renderId = r.id;
    showRender(r);
    followRender();
  } catch (e) {
    message.textContent = e.message;
  } finally {
    $('render-start').disabled = false;
  }
});
$('render-cancel').addEventListener('click', async () => {
  if (!renderId) return;
  try { await api('DELETE', at.api + '/renders/' + renderId); } catch (e) { alert(e.message); }
  followRender();
});

// ---- Several cameras: a grid of their live views, each a link to the view
// above for that camera (#camera=<name>, so that the browser's back button
// returns to the grid). The grid's streams are scaled to their tiles and let
// go when the grid is left, so that a browser's connections to the board fit
// its per-address limit.

// The stream of a tile: scaled to its width in device pixels, rounded up to
// a step of 80 (tiles of about one size share the server's scaling of a
// width), at most 640: an overview, not the camera's whole picture.
function tileUrl(img, camera) {
  const pixels = img.clientWidth * (window.devicePixelRatio || 1);
  const width = Math.min(640, Math.max(160, Math.ceil(pixels / 80) * 80));
  return camera.stream + '?width=' + width + (savingData() && !fullQuality ? '&fps=5' : '');
}

function updateGridStreams() {
  const streaming = gridShown() && !document.hidden;
  for (const tile of $('cameras').children) {
    const img = tile.querySelector('img');
    if (!streaming) {
      if (img.getAttribute('src') !== blank) img.src = blank;
    } else if (!img.dataset.waiting) {
      const url = tileUrl(img, tile.camera);
      if (img.src !== new URL(url, location.href).href) img.src = url;
    }
  }
}
let resizeTimer = null;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(updateGridStreams, 300);
});

function tileImage(camera) {
  const img = element('img');
  img.alt = 'Live view of ' + camera.name;
  // A stream refused (the server's places taken) is asked for again after a
  // growing pause.
  img.addEventListener('error', () => {
    if (!img.src.includes('/stream.mjpg')) return;
    img.src = blank;
    img.dataset.pause = Math.min(Number(img.dataset.pause || 500) * 2, 30000);
    img.dataset.waiting = '1';
    setTimeout(() => { delete img.dataset.waiting; updateGridStreams(); }, Number(img.dataset.pause));
  });
  img.addEventListener('load', () => { if (img.src.includes('/stream.mjpg')) delete img.dataset.pause; });
  return img;
}

function showGrid(list) {
  sync($('cameras'), list, c => c.name, (c) => {
    const tile = element('li', undefined, 'tile');
    const link = element('a');
    link.href = '#camera=' + encodeURIComponent(c.name);
    const head = element('div', undefined, 'tile-head');
    head.append(element('strong', c.name, 'name'), element('span', undefined, 'badge state'));
    const facts = element('div', undefined, 'tile-facts');
    facts.append(element('span', undefined, 'badge motion'), element('span', undefined, 'timelapses'));
    link.append(tileImage(c), head, facts);
    tile.append(link);
    return tile;
  }, (tile, c) => {
    tile.camera = c;
    const state = tile.querySelector('.state');
    state.textContent = c.camera.state;
    state.className = 'badge state ' + c.camera.state;
    const motion = tile.querySelector('.motion');
    motion.textContent = c.motion ? (c.inEvent ? 'motion now' : 'watching') : 'motion off';
    motion.className = 'badge motion ' + (c.motion ? (c.inEvent ? 'event' : 'on') : '');
    tile.querySelector('.timelapses').textContent =
        c.timelapses ? counted(c.timelapses, 'timelapse', 'timelapses') + ' running' : 'no timelapse';
  });
  $('cameras-message').textContent = '';
  updateGridStreams();
}

// What the view of the camera before left: its lists, its day, its film.
function clearCameraView() {
  stopPlayer();
  for (const id of ['timelapses', 'videos', 'events', 'pictures', 'days', 'renders', 'storage'])
    $(id).replaceChildren();
  for (const list of Object.values(lists)) {
    list.anchors = [null];
    list.held = null;
  }
  day = '';
  $('day').value = '';
  $('day-delete').hidden = $('day-render').hidden = true;
  for (const id of ['take-message', 'start-message', 'motion-message', 'day-message', 'motion-last', 'footer'])
    $(id).textContent = '';
  lastNewest = null;
  $('newest').src = blank;
  $('newest-link').href = at.files + '/latest.jpg';
  cameraState = null;
  showLiveTime();
  renderId = 0;
  clearTimeout(renderTimer);
  $('render-progress').hidden = $('render-result').hidden = true;
  $('render-video').removeAttribute('src');
}

// The view the address names: a camera's, or the grid.
function route() {
  let name = null;
  const match = /^#camera=(.*)$/.exec(location.hash);
  try { name = match ? decodeURIComponent(match[1]) : null; } catch (e) { /* the grid */ }
  const chosen = cameras.find(c => c.name === name) || null;
  if (view && chosen === shown) return;
  ++view;
  shown = chosen;
  $('grid-view').hidden = !!chosen;
  $('camera-view').hidden = !chosen;
  $('to-cameras').hidden = !chosen;
  if (chosen) {
    at.api = chosen.api;
    at.files = chosen.base;
    clearCameraView();
    $('camera').textContent = chosen.name + ': …';
    document.title = chosen.name + ' · Lumivex';
  } else {
    stopPlayer();
    $('footer').textContent = '';
    $('camera').textContent = counted(cameras.length, 'camera', 'cameras');
    document.title = 'Lumivex';
  }
  $('camera').className = 'badge';
  updateStream();
  window.scrollTo(0, 0);
  refresh();
  showDays();
  showRenders();
}

// The board's cameras decide what the page is: with one, the view of it at
// the old addresses, as ever; with several, the grid first.
async function start() {
  let list = [];
  try {
    list = (await api('GET', '/api/cameras')).cameras;
  } catch (e) {
    if (e instanceof Busy) {
      showBusy(e.message);
      retryPause = Math.min(retryPause ? retryPause * 2 : 1000, 30000);
      setTimeout(start, retryPause);
      return;
    }
    // Without the list: one camera.
  }
  if (list.length > 1) {
    cameras = list;
    window.addEventListener('hashchange', route);
    route();
    return;
  }
  updateStream();
  refresh();
  showDays();
  showRenders();
}
start();
