// Player remote: a static page that pairs with the player's REST API, keeps the bearer token in
// localStorage (one per server address) and drives playback. It follows the player's state on
// the event stream (GET /api/v1/events, read with fetch since EventSource cannot send the
// token) and polls GET /api/v1/state only while the stream is unavailable. Server texts only ever reach the
// page through textContent and attributes, never as markup.
(function () {
  'use strict';

  const DEFAULT_SERVER = 'http://127.0.0.1:8787';
  const KEY_SERVER = 'mrcRemote.server';
  const KEY_TOKENS = 'mrcRemote.tokens'; // JSON object: server address -> token
  const REQUEST_TIMEOUT_MS = 8000;
  const POLL_MS = 3000;
  const STREAM_RETRY_MS = 2000; // until the stream says otherwise ("retry:")
  const STREAM_MAX_BLOCK = 1 << 20; // an event larger than this ends the stream
  const RATE_LIMIT_WAIT_S = 60;

  const $ = (id) => document.getElementById(id);
  const ui = {
    link: $('link'), notice: $('notice'), noticeTitle: $('notice-title'), noticeText: $('notice-text'),
    noticeClose: $('notice-close'), noticeRetry: $('notice-retry'), connectCard: $('connect-card'),
    unfold: $('unfold'), connectForm: $('connect-form'), server: $('server'), code: $('code'),
    pair: $('pair'), forget: $('forget'), serverInfo: $('server-info'), controls: $('controls'),
    title: $('title'), url: $('url'), position: $('position'), posText: $('pos-text'), durText: $('dur-text'),
    back: $('back'), play: $('play'), fwd: $('fwd'), prev: $('prev'), stop: $('stop'), next: $('next'), queue: $('queue'), seekForm: $('seek-form'), seekTo: $('seek-to'),
    volume: $('volume'), volumeOut: $('volume-out'), mute: $('mute'), rate: $('rate'),
    audio: $('audio'), subtitle: $('subtitle'), delay: $('delay'), delayMinus: $('delay-minus'),
    delayPlus: $('delay-plus'), chapters: $('chapters'),
    frame: $('frame'), frameCaption: $('frame-caption'), capture: $('capture'), refresh: $('refresh'),
  };

  let server = '';
  let state = null;
  let pollTimer = 0;
  let stream = null; // AbortController of the followed event stream
  let streamRetry = 0; // timer of the next attempt to follow the stream
  let streamRetryMs = STREAM_RETRY_MS;
  let frameUrl = '';
  let busy = false;
  let actions = Promise.resolve(); // the queue of user actions, one request at a time
  let dragging = false;
  let connectSeq = 0;
  let shownServer = ''; // the player whose state is on the screen

  // What the player offers: the "METHOD /path" routes of GET /api/v1/capabilities, or null for a
  // player that does not say (then every control shows until its route answers 501). Elements
  // marked data-needs="ROUTE|ROUTE" show while any of their routes is offered.
  let caps = null;
  const missing = new Set(); // routes that answered 501
  let readOnly = false;

  function offered(route) {
    return !missing.has(route) && (!caps || caps.has(route));
  }

  function applyCapabilities() {
    for (const el of document.querySelectorAll('[data-needs]'))
      el.hidden = !el.dataset.needs.split('|').some(offered);
  }

  // ---------------------------------------------------------------------------------------------
  // Storage

  function readTokens() {
    try {
      const t = JSON.parse(localStorage.getItem(KEY_TOKENS) || '{}');
      return t && typeof t === 'object' ? t : {};
    } catch (_) {
      return {};
    }
  }

  function tokenFor(base) {
    const t = readTokens()[base];
    return typeof t === 'string' ? t : '';
  }

  function storeToken(base, token) {
    const all = readTokens();
    if (token) all[base] = token;
    else delete all[base];
    try {
      localStorage.setItem(KEY_TOKENS, JSON.stringify(all));
    } catch (_) { /* private mode: the token lives for this page only */ }
  }

  // "192.168.1.20:8787/" -> "http://192.168.1.20:8787"; "" when it is no http(s) address.
  function normalizeServer(text) {
    let t = String(text || '').trim();
    if (!t) return '';
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) t = 'http://' + t;
    try {
      const u = new URL(t);
      if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
      return u.origin;
    } catch (_) {
      return '';
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Talking to the player

  class ApiError extends Error {
    constructor(status, code, message) {
      super(message || code || ('HTTP ' + status));
      this.status = status;
      this.code = code || '';
    }
  }

  async function request(method, path, body, { as = 'json' } = {}) {
    if (!server) throw new ApiError(0, 'no_server', 'No server address');
    const headers = {};
    const token = tokenFor(server);
    if (token) headers.Authorization = 'Bearer ' + token;
    const init = { method, headers, cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (typeof AbortSignal !== 'undefined' && AbortSignal.timeout) init.signal = AbortSignal.timeout(REQUEST_TIMEOUT_MS);

    let res;
    try {
      res = await fetch(server + path, init);
    } catch (e) {
      const timeout = e && (e.name === 'TimeoutError' || e.name === 'AbortError');
      throw new ApiError(0, timeout ? 'timeout' : 'unreachable', String(e && e.message || e));
    }
    if (!res.ok) {
      let code = '';
      let message = '';
      try {
        const j = await res.json();
        if (j && typeof j === 'object') {
          code = typeof j.code === 'string' ? j.code : '';
          message = typeof j.error === 'string' ? j.error : '';
        }
      } catch (_) { /* not a JSON error body */ }
      if (res.status === 501) {
        // Not implemented by this player: the control or section goes away.
        missing.add(method + ' ' + path.split('?')[0]);
        applyCapabilities();
      }
      throw new ApiError(res.status, code, message);
    }
    if (as === 'blob') return res.blob();
    const text = await res.text();
    try {
      return text ? JSON.parse(text) : {};
    } catch (_) {
      throw new ApiError(res.status, 'bad_json', 'The player answered something that is not JSON');
    }
  }

  // What went wrong, in words a user can act on.
  function explain(err) {
    const msg = err && err.message ? err.message : '';
    switch (err && err.status) {
      case 0:
        if (err.code === 'no_server') return ['No server address', 'Type the address of the player, for example ' + DEFAULT_SERVER + '.'];
        return ['Cannot reach the player',
          'Nothing answered at ' + server + (err.code === 'timeout' ? ' in time' : '') +
          '. Check that the player is running, that the address and port are right, and that the player ' +
          'listens on an address this device can reach (a player on 127.0.0.1 is only reachable from the same machine).'];
      case 401:
        if (err.code === 'invalid_pairing_code')
          return ['Wrong or expired code', 'The player did not accept this code. Check the six digits it shows; each code works once and only for a while.'];
        return ['Pairing needed', 'The player wants a token and this browser has none, or the one it had is no longer valid. Enter the code the player shows and press Pair again.'];
      case 403:
        if (err.code === 'forbidden_origin')
          return ['The player refuses web pages', 'Authentication is off on the player, and then it refuses requests from web pages for your safety. Start the player with authentication on (for example mrc-demo --auth on), then pair with the code it shows.'];
        if (err.code === 'read_only')
          return ['Read-only player', 'The player, or this token, may only watch: changes are refused. Ask the player for a token with full access.'];
        return ['Not allowed', msg || 'The player refused this request.'];
      case 429:
        return ['Too many wrong codes', 'The player stops accepting codes after five wrong tries. Wait 60 seconds, then try again.'];
      case 404:
        return ['Not available', (msg || 'The player does not know this request') + '. It may be a different version.'];
      case 501:
        return ['Not supported', 'This player does not offer that operation' + (msg ? ' (' + msg + ').' : '.')];
      case 400:
        return ['Request refused', 'The player refused the values: ' + (msg || 'bad request') + '.'];
      case 503:
        return ['Player busy', 'The player is handling too many connections. Try again in a moment.'];
      default:
        return ['Something went wrong', 'The player answered ' + err.status + (msg ? ': ' + msg : '') + '.'];
    }
  }

  function showError(err) {
    // A missing operation removed its control (request()); nothing to explain.
    if (err && err.status === 501) return;
    const [title, text] = explain(err);
    ui.noticeTitle.textContent = title;
    ui.noticeText.textContent = text;
    ui.notice.hidden = false;
    ui.noticeRetry.hidden = !(err && ((err.status === 0 && err.code !== 'no_server') || err.status === 503));
    if (err && (err.status === 401 && err.code !== 'invalid_pairing_code')) {
      storeToken(server, '');
      setReady(false);
    }
    setLink('error', title);
    if (err && (err.status === 0 || err.status === 401 || err.status === 403 || err.status === 429)) stopPolling();
    if (err && err.status === 429) holdPairButton(RATE_LIMIT_WAIT_S);
  }

  function clearError() {
    ui.notice.hidden = true;
  }

  function setLink(kind, text) {
    ui.link.dataset.state = kind;
    ui.link.textContent = text;
  }

  function holdPairButton(seconds) {
    let left = seconds;
    ui.pair.disabled = true;
    const tick = () => {
      if (left <= 0) {
        ui.pair.disabled = false;
        ui.pair.textContent = 'Pair';
        return;
      }
      ui.pair.textContent = 'Wait ' + left + ' s';
      left -= 1;
      setTimeout(tick, 1000);
    };
    tick();
  }

  // Runs one user action after the ones before it (a click while a request is in flight waits
  // its turn instead of being lost); refreshes the view from the document the player answers.
  function act(fn) {
    const run = async () => {
      busy = true;
      try {
        const doc = await fn();
        clearError();
        if (doc && typeof doc === 'object' && 'playing' in doc) renderState(doc);
        setLink('on', 'Connected');
      } catch (e) {
        showError(e);
      } finally {
        busy = false;
      }
    };
    actions = actions.then(run);
    return actions;
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering

  function fmtTime(sec) {
    if (typeof sec !== 'number' || !isFinite(sec) || sec < 0) sec = 0;
    const s = Math.floor(sec);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, '0');
    return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
  }

  // "1:02:03", "2:03" or "123.5" -> seconds; NaN when unreadable.
  function parseTime(text) {
    const t = String(text || '').trim();
    if (/^\d+(\.\d+)?$/.test(t)) return Number(t);
    const m = /^(?:(\d+):)?([0-5]?\d):([0-5]\d(?:\.\d+)?)$/.exec(t);
    if (!m) return NaN;
    return Number(m[1] || 0) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  }

  function num(v, d) {
    return typeof v === 'number' && isFinite(v) ? v : d;
  }

  function renderState(s) {
    state = s;
    ui.title.textContent = typeof s.title === 'string' && s.title ? s.title : 'Untitled';
    ui.url.textContent = typeof s.url === 'string' ? s.url : '';
    ui.url.title = ui.url.textContent;

    const dur = Math.max(0, num(s.duration_sec, 0));
    const pos = Math.min(dur, Math.max(0, num(s.position_sec, 0)));
    ui.position.max = String(Math.ceil(dur));
    if (!dragging) ui.position.value = String(pos);
    ui.position.setAttribute('aria-valuetext', fmtTime(pos) + ' of ' + fmtTime(dur));
    ui.posText.textContent = fmtTime(pos);
    ui.durText.textContent = fmtTime(dur);

    const playing = s.playing === true;
    ui.play.textContent = playing ? 'Pause' : 'Play';
    ui.play.setAttribute('aria-pressed', String(playing));
    ui.play.setAttribute('aria-label', playing ? 'Pause (playing now)' : 'Play (paused now)');

    const vol = Math.round(num(s.volume, 0));
    if (document.activeElement !== ui.volume) ui.volume.value = String(vol);
    ui.volumeOut.textContent = String(vol);
    const muted = s.muted === true;
    ui.mute.setAttribute('aria-pressed', String(muted));
    ui.mute.textContent = muted ? 'Unmute' : 'Mute';

    const rate = num(s.rate, 1);
    const rateText = String(rate);
    if (![...ui.rate.options].some((o) => Number(o.value) === rate)) {
      const o = document.createElement('option');
      o.value = rateText;
      o.textContent = rateText + '×';
      ui.rate.append(o);
    }
    for (const o of ui.rate.options) o.selected = Number(o.value) === rate;

    if (document.activeElement !== ui.delay) ui.delay.value = String(num(s.subtitle_delay_ms, 0));
  }

  function option(value, text, selected) {
    const o = document.createElement('option');
    o.value = String(value);
    o.textContent = text;
    o.selected = !!selected;
    return o;
  }

  function list(v) {
    return Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : [];
  }

  // Fills a list element with its items, or with one line saying there is nothing.
  function fillList(el, items, emptyText) {
    if (!items.length) {
      const li = document.createElement('li');
      li.className = 'meta';
      li.textContent = emptyText;
      items.push(li);
    }
    el.replaceChildren(...items);
  }

  function trackOption(t) {
    const name = [t.title, t.lang].filter((x) => typeof x === 'string' && x).join(' · ');
    return option(t.index, name || 'Track ' + t.index, t.selected === true);
  }

  function renderTracks(t) {
    const audio = list(t.audio);
    ui.audio.replaceChildren(...audio.map(trackOption));
    ui.audio.disabled = audio.length < 2;

    const subs = list(t.subtitle);
    ui.subtitle.replaceChildren(option(-1, 'Off', !subs.some((x) => x.selected === true)), ...subs.map(trackOption));
  }

  function renderChapters(c) {
    const items = list(c.chapters).map((ch) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      const name = document.createElement('span');
      name.textContent = typeof ch.title === 'string' && ch.title ? ch.title : 'Chapter ' + (Number(ch.index) + 1);
      const when = document.createElement('span');
      when.className = 'when';
      when.textContent = fmtTime(num(ch.start_sec, 0));
      b.append(name, when);
      if (ch.active === true) b.setAttribute('aria-current', 'true');
      b.addEventListener('click', () => act(async () => {
        const s = await request('POST', '/api/v1/chapter', { index: ch.index });
        await loadChapters();
        return s;
      }));
      li.append(b);
      return li;
    });
    fillList(ui.chapters, items, 'No chapters.');
  }

  // Whether the controls may be used: a token is held, or the player needs none. A read-only
  // player or token leaves only the controls that read.
  function setReady(ready) {
    ui.controls.setAttribute('aria-disabled', String(!ready));
    ui.forget.hidden = !tokenFor(server);
    for (const el of ui.controls.querySelectorAll('button, input, select'))
      el.disabled = !ready || (readOnly && !!el.closest('[data-needs^="POST"]'));
    // On a phone the pairing card folds away once paired, and opens again when pairing is needed.
    ui.connectCard.classList.toggle('folded', ready);
    if (!ready) setLink('off', 'Not paired');
  }

  // Another player: nothing of the previous one stays on the screen.
  function resetView() {
    state = null;
    caps = null;
    missing.clear();
    readOnly = false;
    ui.title.textContent = '—';
    ui.queue.replaceChildren();
    ui.url.textContent = '';
    ui.url.title = '';
    ui.position.max = '0';
    ui.position.value = '0';
    ui.posText.textContent = '0:00';
    ui.durText.textContent = '0:00';
    ui.play.textContent = 'Play';
    ui.play.setAttribute('aria-pressed', 'false');
    ui.volume.value = '0';
    ui.volumeOut.textContent = '0';
    ui.delay.value = '0';
    ui.audio.replaceChildren();
    ui.subtitle.replaceChildren();
    ui.chapters.replaceChildren();
    if (frameUrl) URL.revokeObjectURL(frameUrl);
    frameUrl = '';
    ui.frame.hidden = true;
    ui.frame.removeAttribute('src');
    ui.frameCaption.textContent = 'No capture yet.';
    ui.serverInfo.textContent = '';
    applyCapabilities();
  }

  async function loadCapabilities() {
    try {
      const c = await request('GET', '/api/v1/capabilities');
      caps = new Set(Array.isArray(c.routes) ? c.routes.filter((r) => typeof r === 'string') : []);
      readOnly = c.read_only === true;
    } catch (e) {
      if (e.status !== 404) throw e;
      caps = null; // a player without the route: 501 answers tell
    }
    applyCapabilities();
  }

  // ---------------------------------------------------------------------------------------------
  // Loading

  // The play queue: a click on an item plays it (where the player takes queue edits).
  function renderQueue(q) {
    const current = num(q.current, -1);
    const items = list(q.items).map((it, i) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = typeof it.title === 'string' && it.title ? it.title : String(it.url || 'Item ' + (i + 1));
      if (i === current) b.setAttribute('aria-current', 'true');
      b.disabled = readOnly || !offered('POST /api/v1/queue');
      b.addEventListener('click', () => actQueue(() => request('POST', '/api/v1/queue', { op: 'play', index: i })));
      li.append(b);
      return li;
    });
    fillList(ui.queue, items, 'The queue is empty.');
  }

  async function loadQueue() { renderQueue(await request('GET', '/api/v1/queue')); }

  // An action that changes the queue's current item: the state comes from the player's answer
  // (a queue edit answers the queue, so the state is read after it), the queue is read again.
  function actQueue(fn) {
    return act(async () => {
      const doc = await fn();
      if (offered('GET /api/v1/queue')) await loadQueue().catch((e) => { if (e.status !== 501) throw e; });
      return doc && 'playing' in doc ? doc : request('GET', '/api/v1/state');
    });
  }

  async function loadTracks() { renderTracks(await request('GET', '/api/v1/tracks')); }
  async function loadChapters() { renderChapters(await request('GET', '/api/v1/chapters')); }

  // The state, and the sections this player offers; a section answering 501 just goes away.
  async function loadAll() {
    const optional = (route, load) => (offered(route) ? load().catch((e) => { if (e.status !== 501) throw e; }) : null);
    const [s] = await Promise.all([
      request('GET', '/api/v1/state'),
      optional('GET /api/v1/tracks', loadTracks),
      optional('GET /api/v1/chapters', loadChapters),
      optional('GET /api/v1/queue', loadQueue),
    ]);
    renderState(s);
  }

  async function capture() {
    const blob = await request('GET', '/api/v1/debug/frame.png', undefined, { as: 'blob' });
    if (frameUrl) URL.revokeObjectURL(frameUrl);
    frameUrl = URL.createObjectURL(blob);
    ui.frame.src = frameUrl;
    ui.frame.alt = 'Frame captured at ' + new Date().toLocaleTimeString();
    ui.frame.hidden = false;
    ui.frameCaption.textContent = ui.frame.alt + '.';
  }

  function startPolling() {
    stopPolling();
    pollTimer = setInterval(async () => {
      if (document.hidden || busy || !tokenFor(server)) return;
      try {
        renderState(await request('GET', '/api/v1/state'));
      } catch (e) {
        showError(e);
      }
    }, POLL_MS);
  }

  function stopPolling() {
    if (pollTimer) clearInterval(pollTimer);
    pollTimer = 0;
  }

  // How the page learns of changes made elsewhere: "stream" (pushed) or "poll". For tests and
  // styling.
  function setUpdates(kind) {
    ui.link.dataset.updates = kind;
  }

  // One block of the event stream: the fields of one event (or of a comment, ignored).
  function streamBlock(block) {
    let name = 'message';
    const data = [];
    for (const line of block.split(/\r?\n/)) {
      const colon = line.indexOf(':');
      if (colon === 0) continue; // a comment (": keep-alive")
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
      else if (field === 'retry' && /^\d+$/.test(value)) streamRetryMs = Math.max(500, Number(value));
    }
    if (name !== 'state' || !data.length) return;
    try {
      const doc = JSON.parse(data.join('\n'));
      if (doc && typeof doc === 'object' && 'playing' in doc) renderState(doc);
    } catch (_) { /* not a state document: the next one will do */ }
  }

  // Follows the event stream until it ends; meanwhile nothing polls. A player without the
  // stream (404, 501) is polled from then on; any other failure polls until the next attempt.
  async function followStream() {
    stopStream();
    const ctl = new AbortController();
    stream = ctl;
    const headers = { Accept: 'text/event-stream' };
    const token = tokenFor(server);
    if (token) headers.Authorization = 'Bearer ' + token;
    let res = null;
    try {
      res = await fetch(server + '/api/v1/events', {
        headers, cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer', signal: ctl.signal,
      });
    } catch (_) { /* unreachable: polling reports it */ }
    if (stream !== ctl) return;
    const type = res ? res.headers.get('content-type') || '' : '';
    if (!res || !res.ok || !res.body || !type.startsWith('text/event-stream')) {
      const status = res ? res.status : 0;
      if (res && res.body) res.body.cancel().catch(() => {});
      // 401 and 403 are for the polling request to explain; retrying would not change them.
      return fallBack(ctl, ![401, 403, 404, 501].includes(status));
    }
    stopPolling();
    setUpdates('stream');
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done || stream !== ctl) break;
        buf += decoder.decode(value, { stream: true });
        let end;
        while ((end = buf.search(/\r?\n\r?\n/)) >= 0) {
          const block = buf.slice(0, end);
          buf = buf.slice(end).replace(/^\r?\n\r?\n/, '');
          streamBlock(block);
        }
        if (buf.length > STREAM_MAX_BLOCK) break;
      }
    } catch (_) { /* the stream broke off */ }
    reader.cancel().catch(() => {});
    fallBack(ctl, true);
  }

  // The stream `ctl` is over: poll, and try the stream again later when `retry`.
  function fallBack(ctl, retry) {
    if (stream !== ctl) return;
    stream = null;
    setUpdates('poll');
    startPolling();
    if (retry) streamRetry = setTimeout(() => { streamRetry = 0; if (!stream && pollTimer) followStream(); }, streamRetryMs);
  }

  function stopStream() {
    if (streamRetry) clearTimeout(streamRetry);
    streamRetry = 0;
    if (stream) stream.abort();
    stream = null;
  }

  // Changes made elsewhere reach the page from here on: pushed on the stream where the player
  // has one, polled otherwise.
  function startUpdates() {
    stopUpdates();
    followStream();
  }

  function stopUpdates() {
    stopStream();
    stopPolling();
    setUpdates('none');
  }

  // Reads the health document, then the player's state when this browser holds a token.
  async function connect() {
    // Only the latest connect may touch the page: an older one can still be waiting for an
    // address that was typed over.
    const seq = ++connectSeq;
    const stale = () => seq !== connectSeq;
    stopUpdates();
    server = normalizeServer(ui.server.value);
    if (!server) {
      showError(new ApiError(0, 'no_server', ''));
      return;
    }
    ui.server.value = server;
    try { localStorage.setItem(KEY_SERVER, server); } catch (_) { /* ignore */ }
    if (server !== shownServer) {
      resetView();
      shownServer = server;
    }
    setLink('off', 'Connecting…');
    try {
      const h = await request('GET', '/api/v1/health');
      if (stale()) return;
      const name = typeof h.server_name === 'string' ? h.server_name : 'player';
      const ver = typeof h.version === 'string' ? ' ' + h.version : '';
      ui.serverInfo.textContent = name + ver + (h.read_only === true ? ' · read-only' : '') +
        (h.auth_required === true ? ' · pairing required' : ' · no authentication');
      // The player answered: a notice left from an earlier address no longer applies.
      clearError();
      // Without authentication the player only answers pages served from its own machine; it
      // got this far, so no token is needed.
      if (h.auth_required === true && !tokenFor(server)) {
        setReady(false);
        ui.code.focus();
        return;
      }
      await loadCapabilities();
      if (stale()) return;
      await loadAll();
      if (stale()) return;
      clearError();
      setReady(true);
      setLink('on', 'Connected');
      startUpdates();
    } catch (e) {
      if (!stale()) showError(e);
    }
  }

  async function pair(ev) {
    if (ev) ev.preventDefault();
    server = normalizeServer(ui.server.value);
    if (!server) return showError(new ApiError(0, 'no_server', ''));
    ui.server.value = server;
    try { localStorage.setItem(KEY_SERVER, server); } catch (_) { /* ignore */ }
    const code = ui.code.value.replace(/\s+/g, '');
    if (!/^\d{6}$/.test(code)) {
      ui.noticeTitle.textContent = 'Six digits, please';
      ui.noticeText.textContent = 'The pairing code is the six-digit number the player shows.';
      ui.notice.hidden = false;
      ui.code.focus();
      return;
    }
    ui.pair.disabled = true;
    try {
      const r = await request('POST', '/api/v1/pair/verify', { code, client: 'web-remote' });
      if (typeof r.token !== 'string' || !r.token) throw new ApiError(500, 'bad_json', 'No token in the answer');
      storeToken(server, r.token);
      ui.code.value = '';
      clearError();
      await connect();
      if (tokenFor(server) && offered('GET /api/v1/debug/frame.png')) await capture().catch(() => {});
    } catch (e) {
      showError(e);
    } finally {
      if (ui.pair.textContent === 'Pair') ui.pair.disabled = false;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Controls

  function post(path, body) {
    return () => request('POST', path, body);
  }

  function seekTo(seconds) {
    return act(post('/api/v1/seek', { seconds: Math.max(0, seconds) }));
  }

  function bind() {
    ui.connectForm.addEventListener('submit', pair);
    ui.server.addEventListener('change', connect);
    ui.noticeClose.addEventListener('click', clearError);
    ui.noticeRetry.addEventListener('click', () => {
      clearError();
      connect();
    });
    ui.unfold.addEventListener('click', () => {
      ui.connectCard.classList.remove('folded');
      ui.server.focus();
    });
    ui.forget.addEventListener('click', () => {
      storeToken(server, '');
      stopUpdates();
      setReady(false);
      ui.code.focus();
    });

    ui.play.addEventListener('click', () =>
      act(post(state && state.playing === true ? '/api/v1/pause' : '/api/v1/play')));
    ui.prev.addEventListener('click', () => actQueue(() => request('POST', '/api/v1/previous')));
    ui.stop.addEventListener('click', () => act(post('/api/v1/stop')));
    ui.next.addEventListener('click', () => actQueue(() => request('POST', '/api/v1/next')));
    ui.back.addEventListener('click', () => seekTo(num(state && state.position_sec, 0) - 10));
    ui.fwd.addEventListener('click', () => seekTo(num(state && state.position_sec, 0) + 30));

    ui.position.addEventListener('input', () => {
      dragging = true;
      ui.posText.textContent = fmtTime(Number(ui.position.value));
    });
    ui.position.addEventListener('change', () => {
      dragging = false;
      seekTo(Number(ui.position.value));
    });

    ui.seekForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const sec = parseTime(ui.seekTo.value);
      if (!isFinite(sec)) {
        ui.noticeTitle.textContent = 'Unreadable time';
        ui.noticeText.textContent = 'Write the position as seconds (90) or as minutes and seconds (1:30, 1:02:03).';
        ui.notice.hidden = false;
        ui.seekTo.focus();
        return;
      }
      seekTo(sec).then(() => { ui.seekTo.value = ''; });
    });

    ui.volume.addEventListener('input', () => { ui.volumeOut.textContent = ui.volume.value; });
    ui.volume.addEventListener('change', () => act(post('/api/v1/volume', { volume: Number(ui.volume.value) })));
    ui.mute.addEventListener('click', () =>
      act(post('/api/v1/volume', { muted: !(state && state.muted === true) })));
    ui.rate.addEventListener('change', () => act(post('/api/v1/rate', { rate: Number(ui.rate.value) })));

    const selectTrack = (kind, el) => act(async () => {
      const s = await request('POST', '/api/v1/track', { kind, index: Number(el.value) });
      await loadTracks();
      return s;
    });
    ui.audio.addEventListener('change', () => selectTrack('audio', ui.audio));
    ui.subtitle.addEventListener('change', () => selectTrack('subtitle', ui.subtitle));

    const setDelay = (ms) => act(post('/api/v1/subtitles/delay', { delay_ms: Math.round(ms) }));
    ui.delayMinus.addEventListener('click', () => setDelay(num(Number(ui.delay.value), 0) - 100));
    ui.delayPlus.addEventListener('click', () => setDelay(num(Number(ui.delay.value), 0) + 100));
    ui.delay.addEventListener('change', () => setDelay(num(Number(ui.delay.value), 0)));

    ui.capture.addEventListener('click', () => act(capture));
    ui.refresh.addEventListener('click', () => act(loadAll));

    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && pollTimer) act(() => request('GET', '/api/v1/state'));
    });
  }

  // Served by the player itself (its copy names this script under /remote/): that player is the
  // one to talk to. Opened from disk or another server, the address typed last is.
  const SERVED_BY_PLAYER = /^https?:$/.test(location.protocol) && !!document.currentScript &&
    new URL(document.currentScript.src, location.href).pathname.startsWith('/remote/');

  // A code in the address fragment (/#pair=123456, as the player's QR code carries it): read
  // once, then removed from the address bar and the history, so it is never shown, bookmarked
  // or reused. Fragments never reach any server.
  function takePairingCode() {
    const m = /^#pair=(\d{6})$/.exec(location.hash);
    if (location.hash) history.replaceState(null, '', location.pathname + location.search);
    return m ? m[1] : '';
  }

  function init() {
    let saved = '';
    try { saved = localStorage.getItem(KEY_SERVER) || ''; } catch (_) { /* ignore */ }
    ui.server.value = SERVED_BY_PLAYER ? location.origin : normalizeServer(saved) || DEFAULT_SERVER;
    const code = takePairingCode();
    bind();
    setReady(false);
    if (code) {
      ui.code.value = code;
      pair();
    } else {
      connect();
    }
  }

  init();
})();
