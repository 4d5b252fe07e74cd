'use strict';
// The page of the web interface: one live stream at most (the gallery shows
// still pictures), let go while the page is hidden; the rest is polled from
// the JSON API, one request at a time, and the pictures are loaded one after
// another, so that the page holds two connections (the stream and one kept
// alive for the rest) and the server room for many pages. When the server is
// busy the page says so and tries again after a growing pause, instead of
// showing states it does not know.

const blank = 'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';
const pageSize = 24;
const $ = (id) => document.getElementById(id);
let picturePage = 0;
let eventPage = 0;
let playing = null; // the URL of the video shown instead of the live view
let motionOn = false;
let lastNewest = null;
let retryPause = 0; // ms before the next try while the server is busy; 0 when it answers
let refreshTimer = null;
let streamPause = 0;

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

// The one stream of the page: the live view, or a video playing.
function updateStream() {
  const live = $('live'), player = $('player');
  if (document.hidden) {
    live.src = blank;
    player.src = blank;
    return;
  }
  $('player-view').hidden = !playing;
  $('live-view').querySelector('img').hidden = !!playing;
  if (playing) {
    live.src = blank;
    if (player.dataset.video !== playing) {
      player.dataset.video = playing;
      player.src = playing;
    }
  } else {
    player.src = blank;
    player.dataset.video = '';
    if (!live.src.endsWith('/stream.mjpg')) live.src = '/stream.mjpg';
  }
}

// A live view refused (all the streams' places taken) is asked for again
// after a growing pause.
$('live').addEventListener('error', () => {
  if (playing || document.hidden || !$('live').src.endsWith('/stream.mjpg')) return;
  $('live').src = blank;
  streamPause = Math.min(streamPause ? streamPause * 2 : 1000, 30000);
  setTimeout(updateStream, streamPause);
});
$('live').addEventListener('load', () => { if ($('live').src.endsWith('/stream.mjpg')) streamPause = 0; });

function play(video) {
  playing = video.play;
  $('player-title').textContent = video.name;
  updateStream();
  $('player-view').scrollIntoView({ behavior: 'smooth' });
}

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
    loadImage($('newest'), '/pictures/' + encodeURIComponent(name));
    $('newest-link').href = '/pictures/' + encodeURIComponent(name);
  }
}

function showStatus(status) {
  const camera = $('camera');
  camera.textContent = 'camera: ' + status.camera.state +
      (status.camera.state === 'lost' && status.camera.reason ? ' (' + status.camera.reason + ')' : '');
  camera.className = 'badge ' + status.camera.state;
  const rows = $('timelapses');
  rows.replaceChildren();
  for (const t of status.timelapses) {
    const row = element('tr');
    row.dataset.number = t.number;
    row.append(element('td', String(t.number)), element('td', t.description),
               element('td', t.startedAt),
               element('td', t.taken + (t.failed ? ' (' + t.failed + ' failed)' : '') +
                             (t.missed ? ' (' + t.missed + ' missed while the camera was lost)' : '')));
    const video = element('td', t.lastVideo || '–', 'name');
    // Too few pictures for a video yet is a wait, not an error.
    if (t.waitingForPictures && !t.lastError)
      video.append(element('div', 'waiting for a second picture', 'message waiting'));
    if (t.lastError) video.append(element('div', t.lastError, 'message error'));
    const stop = element('button', 'Stop', 'secondary');
    stop.type = 'button';
    stop.addEventListener('click', async () => {
      stop.disabled = true;
      try { await api('DELETE', '/api/timelapses/' + t.number); } catch (e) { alert(e.message); }
      refresh();
    });
    const actions = element('td');
    actions.append(stop);
    row.append(video, actions);
    rows.append(row);
  }
  $('no-timelapses').hidden = status.timelapses.length > 0;
  showMotion(status.motion);
  // Each place on its own filesystem: a timelapse's folder may be another
  // disk than the working directory's.
  const places = status.timelapses.filter(t => t.freeSpace !== null)
      .map(t => 'timelapse ' + t.number + ' ' + size(t.freeSpace));
  if (status.motion.freeSpace !== null && status.motion.freeSpace !== undefined)
    places.push('motion ' + size(status.motion.freeSpace));
  $('footer').textContent = status.version + ' · free space ' +
      (places.length ? places.join(', ') : size(status.freeSpace));
}

function showVideos(list) {
  const rows = $('videos');
  rows.replaceChildren();
  for (const v of list.videos) {
    const row = element('tr');
    const playButton = element('button', 'Play');
    playButton.type = 'button';
    playButton.addEventListener('click', () => play(v));
    const download = element('a', 'Download');
    download.href = v.url;
    download.download = v.name;
    const actions = element('td');
    actions.append(playButton, ' ', download);
    row.append(element('td', v.name, 'name'), element('td', size(v.size)), element('td', String(v.frames)),
               element('td', duration(v.seconds)), actions);
    rows.append(row);
  }
  $('no-videos').hidden = list.videos.length > 0;
}

// The line under a paged list: which page of how many, and its buttons.
function showPager(id, page, total) {
  const pages = Math.max(1, Math.ceil(total / pageSize));
  $(id + '-page').textContent = 'page ' + (page + 1) + ' of ' + pages + ' (' + total + ')';
  $(id + '-newer').disabled = page === 0;
  $(id + '-older').disabled = page + 1 >= pages;
}

function clock(iso) {
  return new Date(iso).toLocaleString();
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

function showEvents(list) {
  const rows = $('events');
  rows.replaceChildren();
  for (const e of list.events) {
    const row = element('tr');
    const picture = element('td');
    if (e.picture) {
      const link = element('a');
      link.href = e.picture.url;
      const img = element('img', undefined, 'thumb');
      img.alt = e.picture.name;
      loadImage(img, e.picture.url);
      link.append(img);
      picture.append(link);
    }
    const actions = element('td');
    if (e.clip) {
      const playButton = element('button', 'Play');
      playButton.type = 'button';
      playButton.addEventListener('click', () => play(e.clip));
      const download = element('a', 'Download');
      download.href = e.clip.url;
      download.download = e.clip.name;
      actions.append(playButton, ' ', download);
    }
    row.append(element('td', clock(e.started)), picture,
               element('td', e.clip ? duration(e.clip.seconds) + ' · ' + size(e.clip.size) : '–'), actions);
    rows.append(row);
  }
  $('no-events').hidden = list.total > 0;
  showPager('events', eventPage, list.total);
}

function showPictures(list) {
  const gallery = $('pictures');
  gallery.replaceChildren();
  for (const p of list.pictures) {
    const link = element('a');
    link.href = p.url;
    const img = element('img');
    img.alt = p.name;
    loadImage(img, p.url);
    link.append(img, element('span', p.name));
    gallery.append(link);
  }
  showPager('pictures', picturePage, list.total);
  showNewest(list.newest || null);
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
  try {
    const status = await api('GET', '/api/status');
    const videos = await api('GET', '/api/videos');
    const pictures = await api('GET', '/api/pictures?page=' + picturePage + '&size=' + pageSize);
    const events = await api('GET', '/api/motion/events?page=' + eventPage + '&size=' + pageSize);
    retryPause = 0;
    showStatus(status);
    showVideos(videos);
    showPictures(pictures);
    showEvents(events);
    if (picturePage !== 0 || !pictures.pictures.length) {
      const first = await api('GET', '/api/pictures?page=0&size=1');
      showNewest(first.newest || null);
    }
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

$('take').addEventListener('click', async () => {
  const message = $('take-message');
  $('take').disabled = true;
  message.className = 'message';
  message.textContent = 'Taking a picture…';
  try {
    const picture = await api('POST', '/api/pictures');
    message.textContent = 'Saved ' + picture.name;
    refresh();
  } catch (e) {
    message.className = 'message error';
    message.textContent = e.message;
  }
  $('take').disabled = false;
});

$('start-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = event.target;
  const message = $('start-message');
  const body = {};
  // Sent as typed, so that the server answers with the shell's own words.
  for (const name of ['start', 'intervalSnap', 'intervalCreate', 'fps']) body[name] = form.elements[name].value.trim();
  try {
    const started = await api('POST', '/api/timelapses', body);
    message.className = 'message';
    message.textContent = 'Timelapse ' + started.number + ' started';
    refresh();
  } catch (e) {
    message.className = 'message error';
    message.textContent = e.message;
  }
});

$('motion-toggle').addEventListener('click', async () => {
  const toggle = $('motion-toggle'), message = $('motion-message');
  toggle.disabled = true;
  message.className = 'message';
  message.textContent = '';
  try {
    showMotion(await api(motionOn ? 'DELETE' : 'POST', '/api/motion'));
  } catch (e) {
    message.className = 'message error';
    message.textContent = e.message;
  }
  toggle.disabled = false;
});

$('player-close').addEventListener('click', () => { playing = null; updateStream(); });
$('pictures-newer').addEventListener('click', () => { picturePage = Math.max(0, picturePage - 1); refresh(); });
$('pictures-older').addEventListener('click', () => { ++picturePage; refresh(); });
$('events-newer').addEventListener('click', () => { eventPage = Math.max(0, eventPage - 1); refresh(); });
$('events-older').addEventListener('click', () => { ++eventPage; refresh(); });
document.addEventListener('visibilitychange', updateStream);

updateStream();
refresh();
