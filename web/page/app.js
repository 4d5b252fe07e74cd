'use strict';
// The page of the web interface: one live stream at most (the gallery shows
// still pictures), let go while the page is hidden; the rest is polled from
// the JSON API.

const blank = 'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';
const pageSize = 24;
const $ = (id) => document.getElementById(id);
let picturePage = 0;
let eventPage = 0;
let playing = null; // the URL of the video shown instead of the live view
let motionOn = false;
let lastNewest = null;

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

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (method !== 'GET') {
    // Changes are sent as JSON from this page's own origin; the server
    // refuses them otherwise.
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body || {});
  }
  const response = await fetch(path, options);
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
    $('newest').src = '/pictures/' + encodeURIComponent(name);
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
      img.loading = 'lazy';
      img.alt = e.picture.name;
      img.src = e.picture.url;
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
    img.loading = 'lazy';
    img.alt = p.name;
    img.src = p.url;
    link.append(img, element('span', p.name));
    gallery.append(link);
  }
  showPager('pictures', picturePage, list.total);
  showNewest(list.newest || null);
}

async function refresh() {
  try {
    const [status, videos, pictures, events] = await Promise.all([
      api('GET', '/api/status'), api('GET', '/api/videos'),
      api('GET', '/api/pictures?page=' + picturePage + '&size=' + pageSize),
      api('GET', '/api/motion/events?page=' + eventPage + '&size=' + pageSize)]);
    showStatus(status);
    showVideos(videos);
    showPictures(pictures);
    showEvents(events);
    if (picturePage !== 0 || !pictures.pictures.length) {
      const first = await api('GET', '/api/pictures?page=0&size=1');
      showNewest(first.newest || null);
    }
  } catch (e) {
    $('camera').textContent = 'not reachable';
    $('camera').className = 'badge lost';
  }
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
setInterval(() => { if (!document.hidden) refresh(); }, 3000);
