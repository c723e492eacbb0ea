// Player remote: a static page that pairs with the player's REST API, keeps the bearer token in
// localStorage (one per player address) and drives playback. It follows the player on the event
// stream (GET /api/v1/events, read with fetch since EventSource cannot send the token), polls
// GET /api/v1/state while the stream is refused or failing, and says honestly whether the player
// is there: Connected, Reconnecting… (retrying with backoff), or Player unreachable. Server
// texts only ever reach the page through textContent and attributes, never as markup.
(function () {
  'use strict';

  const DEFAULT_SERVER = 'http://127.0.0.1:8787';
  const KEY_SERVER = 'mrcRemote.server';
  const KEY_TOKENS = 'mrcRemote.tokens'; // JSON object: player address -> token
  const KEY_LABELS = 'mrcRemote.labels'; // JSON object: player address -> the name this device paired as
  const REQUEST_TIMEOUT_MS = 8000;
  const PROBE_TIMEOUT_MS = 2500; // the one request that tells a dropped stream from a gone player
  const POLL_MS = 2000;
  const BACKOFF_FIRST_MS = 1000;
  const BACKOFF_MAX_MS = 10000;
  const RECONNECTING_FOR_MS = 10000; // then the header says the player is unreachable
  const STREAM_SILENCE_MS = 35000; // two keep-alives missed: the stream is dead
  const STREAM_MAX_BLOCK = 1 << 20; // an event larger than this ends the stream
  const PENDING_MS = 5000; // an acknowledged change not announced by then: read the state
  const CLOCK_SLACK_S = 1.5; // a position this far from where the clock would have it: a jump
  const RATE_LIMIT_WAIT_S = 60;

  const $ = (id) => document.getElementById(id);
  const ui = {
    link: $('link'), linkLive: $('link-live'), who: $('who'), notice: $('notice'), noticeTitle: $('notice-title'), noticeText: $('notice-text'),
    noticeClose: $('notice-close'), noticeRetry: $('notice-retry'), lanNotice: $('lan-notice'), views: $('views'),
    tabs: $('tabs'), connectForm: $('connect-form'), server: $('server'), code: $('code'), codeField: $('code-field'),
    pair: $('pair'), reconnect: $('reconnect'), forget: $('forget'), serverInfo: $('server-info'),
    title: $('title'), url: $('url'), position: $('position'), posText: $('pos-text'), durText: $('dur-text'),
    back: $('back'), play: $('play'), fwd: $('fwd'), prev: $('prev'), stop: $('stop'), next: $('next'),
    volume: $('volume'), volumeOut: $('volume-out'), mute: $('mute'), rate: $('rate'),
    seekForm: $('seek-form'), seekTo: $('seek-to'), audio: $('audio'), subtitle: $('subtitle'), delay: $('delay'),
    delayMinus: $('delay-minus'), delayPlus: $('delay-plus'), chapters: $('chapters'), queue: $('queue'),
    queueAdd: $('queue-add'), queueUrl: $('queue-url'), queueClear: $('queue-clear'),
    frameCard: $('frame-card'), frame: $('frame'), capture: $('capture'),
    openForm: $('open-form'), openUrl: $('open-url'), home: $('home'), sources: $('sources'), browse: $('browse'),
    crumbs: $('crumbs'), entries: $('entries'), devices: $('devices'), devicesTab: document.querySelector('[data-tab="devices"]'),
  };

  let server = '';
  let shownServer = ''; // the player whose state is on the screen
  let state = null; // the last state document
  let stateAt = 0; // when the last state document came (Date.now())
  let authRequired = true;
  let connectSeq = 0;

  // ---- what the player offers ------------------------------------------------------------------
  // The "METHOD /path" routes of GET /api/v1/capabilities, or null for a player that does not say
  // (then every control shows until its route answers 501). Elements marked
  // data-needs="ROUTE|ROUTE" show while any of their routes is offered.
  let caps = null;
  const missing = new Set(); // routes that answered 501
  let readOnly = false;
  let lanRefused = false; // changes from this browser are refused (no pairing on a LAN listener)
  let devicesOffered = false;
  let ownDevice = ''; // the id under which the player lists this browser's token
  let serverReadOnly = false; // the player's own setting (health), not only this token's

  function offered(route) {
    return !missing.has(route) && (!caps || caps.has(route));
  }

  function applyCapabilities() {
    for (const el of document.querySelectorAll('[data-needs]'))
      el.hidden = !el.dataset.needs.split('|').some(offered);
    ui.devicesTab.hidden = !devicesOffered;
    if (!isShown(currentView)) showView('now');
  }

  // ---- storage ---------------------------------------------------------------------------------

  function readMap(key) {
    try {
      const t = JSON.parse(localStorage.getItem(key) || '{}');
      return t && typeof t === 'object' ? t : {};
    } catch (_) {
      return {};
    }
  }

  function writeMap(key, base, value) {
    const all = readMap(key);
    if (value) all[base] = value;
    else delete all[base];
    try {
      localStorage.setItem(key, JSON.stringify(all));
    } catch (_) { /* private mode: kept for this page only */ }
  }

  function tokenFor(base) {
    const t = readMap(KEY_TOKENS)[base];
    return typeof t === 'string' ? t : '';
  }

  function labelFor(base) {
    const t = readMap(KEY_LABELS)[base];
    return typeof t === 'string' ? t : '';
  }

  function storeToken(base, token, label) {
    writeMap(KEY_TOKENS, base, token);
    writeMap(KEY_LABELS, base, token ? label || labelFor(base) : '');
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

  // The name this device pairs as, readable in the player's device list: "Chrome on Android".
  function clientName() {
    const ua = navigator.userAgent || '';
    const browser = /Edg\//.test(ua) ? 'Edge' : /SamsungBrowser/.test(ua) ? 'Samsung Internet'
      : /Firefox\//.test(ua) ? 'Firefox' : /Chrome\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
    const os = /Android/.test(ua) ? 'Android' : /iPhone/.test(ua) ? 'iPhone' : /iPad/.test(ua) ? 'iPad'
      : /CrOS/.test(ua) ? 'ChromeOS' : /Windows/.test(ua) ? 'Windows' : /Mac OS X/.test(ua) ? 'macOS'
        : /Linux/.test(ua) ? 'Linux' : '';
    return os ? browser + ' on ' + os : browser;
  }

  function loopbackName(host) {
    return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
  }

  // ---- talking to the player -------------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, code, message) {
      super(message || code || ('HTTP ' + status));
      this.status = status;
      this.code = code || '';
    }
  }

  async function request(method, path, body, { as = 'json', timeout = REQUEST_TIMEOUT_MS } = {}) {
    if (!server) throw new ApiError(0, 'no_server', 'No player address');
    const base = server;
    const headers = {};
    const token = tokenFor(base);
    if (token) headers.Authorization = 'Bearer ' + token;
    const init = { method, headers, cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (typeof AbortSignal !== 'undefined' && AbortSignal.timeout) init.signal = AbortSignal.timeout(timeout);

    let res;
    try {
      res = await fetch(base + path, init);
    } catch (e) {
      const timedOut = e && (e.name === 'TimeoutError' || e.name === 'AbortError');
      throw new ApiError(0, timedOut ? 'timeout' : 'unreachable', String(e && e.message || e));
    }
    if (base === server) heard();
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

  // A route this player may lack: its 501 (or 404 from an older player) means "nothing".
  function optional(route, load) {
    if (!offered(route)) return Promise.resolve(null);
    return load().catch((e) => { if (e.status !== 501 && e.status !== 404) throw e; return null; });
  }

  // What went wrong, in words a user can act on.
  function explain(err) {
    const msg = err && err.message ? err.message : '';
    switch (err && err.status) {
      case 0:
        if (err.code === 'no_server') return ['No player address', 'Type the address of the player, for example ' + DEFAULT_SERVER + '.'];
        return ['Cannot reach the player',
          'Nothing answered at ' + server + (err.code === 'timeout' ? ' in time' : '') +
          '. Check that the player is running, that the address and port are right, and that it listens on an ' +
          'address this device can reach (a player on 127.0.0.1 is only reachable from the same machine).'];
      case 401:
        if (err.code === 'invalid_pairing_code')
          return ['Wrong or expired code', 'The player did not accept this code. Check the six digits it shows; each code works once and only for a while.'];
        return ['Pairing needed', 'The player wants a token and this browser has none, or the one it had is no longer valid. Enter the code the player shows and press Pair.'];
      case 403:
        if (err.code === 'forbidden_origin')
          return ['The player refuses web pages', 'Pairing is off on the player, and then it refuses requests from web pages for your safety. Start the player with pairing on (for example mrc-demo --auth on), then pair with the code it shows.'];
        if (err.code === 'read_only')
          return ['Read-only player', 'The player, or this token, may only watch: changes are refused.'];
        return ['Not allowed', msg || 'The player refused this request.'];
      case 429:
        return ['Too many wrong codes', 'The player stops accepting codes after five wrong tries. Wait 60 seconds, then try again.'];
      case 404:
        return ['Not available', (msg || 'The player does not know this request') + '.'];
      case 400:
        return ['Request refused', 'The player refused the values: ' + (msg || 'bad request') + '.'];
      case 503:
        return ['Player busy', (msg || 'The player is busy') + '. Try again in a moment.'];
      default:
        return ['Something went wrong', 'The player answered ' + err.status + (msg ? ': ' + msg : '') + '.'];
    }
  }

  // ---- the message area and the marks on controls ----------------------------------------------

  let noticeTimer = 0;

  function say(title, text, { kind = 'error', retry = false, ms = 0 } = {}) {
    clearTimeout(noticeTimer);
    ui.noticeTitle.textContent = title;
    ui.noticeText.textContent = text || '';
    ui.notice.dataset.kind = kind;
    ui.noticeRetry.hidden = !retry;
    ui.notice.hidden = false;
    if (ms) noticeTimer = setTimeout(clearNotice, ms);
  }

  function clearNotice() {
    clearTimeout(noticeTimer);
    ui.notice.hidden = true;
  }

  function showError(err, control) {
    // A missing operation removed its control (request()); nothing to explain.
    if (err && err.status === 501) return;
    const [title, text] = explain(err);
    const name = control ? controlName(control) : '';
    say(name ? name + ': ' + title : title, text,
      { retry: !!(err && ((err.status === 0 && err.code !== 'no_server') || err.status === 503)) });
    if (control) markFailed(control);
    if (err && err.status === 401 && err.code !== 'invalid_pairing_code') {
      storeToken(server, '');
      needPairing();
    }
    if (err && err.status === 429) holdPairButton(RATE_LIMIT_WAIT_S);
  }

  function controlName(el) {
    const own = el.getAttribute('aria-label') || (el.labels && el.labels[0] && el.labels[0].textContent) || el.textContent;
    return String(own || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  }

  function markFailed(el) {
    el.dataset.failed = '';
    setTimeout(() => { delete el.dataset.failed; }, 4000);
  }

  // Controls whose change the player acknowledged without its new state: marked until a state
  // shows a change (or a while has passed; then the state is read). A playing player sends
  // states whose position only moved with the clock meanwhile: those are no news.
  const pending = new Map(); // element -> { was: state when acknowledged, at: when it came, watch, timer }
  const inFlight = new Map(); // element -> user actions on it not yet answered

  function release(el) {
    const n = inFlight.get(el) || 0;
    if (n > 1) inFlight.set(el, n - 1);
    else inFlight.delete(el);
  }

  // Whether the screen keeps the user's choice on `el` instead of the state's.
  function held(el) {
    return pending.has(el) || inFlight.has(el);
  }

  // `kind` 'queue': a queue edit, settled by the next queue document instead of a state.
  function markPending(el, kind) {
    clearPending(el);
    el.dataset.pending = '';
    el.setAttribute('aria-busy', 'true');
    const timer = setTimeout(() => {
      clearPending(el);
      if (link !== 'on') return;
      request('GET', '/api/v1/state').then(renderState, () => {});
      if (kind === 'queue') optional('GET /api/v1/queue', loadQueue).catch(() => {});
    }, PENDING_MS);
    pending.set(el, { was: state, at: stateAt, watch: WATCHES.get(el), kind, timer });
  }

  function isPlainAck(doc) {
    return !!doc && typeof doc === 'object' && doc.ok === true && Object.keys(doc).length === 1;
  }

  function settleQueueEdits() {
    for (const [el, p] of pending) if (p.kind === 'queue') clearPending(el);
  }

  function clearPending(el) {
    const p = pending.get(el);
    if (p) clearTimeout(p.timer);
    pending.delete(el);
    delete el.dataset.pending;
    el.removeAttribute('aria-busy');
  }

  function settlePending() {
    for (const [el, p] of pending) {
      if (p.kind === 'queue') continue;
      const done = p.watch && p.was && state ? p.watch.some((k) => JSON.stringify(p.was[k]) !== JSON.stringify(state[k]))
        : movedBeyondClock(p.was, p.at, state);
      if (done) clearPending(el);
    }
  }

  // The state members that a control changes: it settles when one of them does, whatever else
  // changed meanwhile (several changes may be on their way). Others settle on any change.
  const WATCHES = new Map([
    [ui.play, ['playing']], [ui.mute, ['muted']], [ui.volume, ['volume']], [ui.rate, ['rate']],
    [ui.audio, ['active_audio']], [ui.subtitle, ['active_subtitle']],
    [ui.delay, ['subtitle_delay_ms']], [ui.delayMinus, ['subtitle_delay_ms']], [ui.delayPlus, ['subtitle_delay_ms']],
  ]);

  // Whether state `s` differs from `was` (which came at `at`) by more than the clock running on:
  // another member changed, or the position is not where the clock would have put it.
  function movedBeyondClock(was, at, s) {
    if (!was || !s) return was !== s;
    for (const k of new Set([...Object.keys(was), ...Object.keys(s)]))
      if (k !== 'position_sec' && k !== 'current_chapter' && JSON.stringify(was[k]) !== JSON.stringify(s[k])) return true;
    const ran = was.playing === true ? ((Date.now() - at) / 1000) * num(was.rate, 1) : 0;
    const expected = Math.min(num(was.position_sec, 0) + ran, num(was.duration_sec, Infinity) || Infinity);
    return Math.abs(num(s.position_sec, 0) - expected) > CLOCK_SLACK_S;
  }

  // ---- connection state ------------------------------------------------------------------------
  // "off": not connected yet (setup screen); "on": connected; "retry": lost, reconnecting, for the
  // first RECONNECTING_FOR_MS since the last news; "down": unreachable, still retrying.
  let link = 'off';
  let lastNews = 0;
  let retryTimer = 0;
  let tickTimer = 0;
  let backoffMs = BACKOFF_FIRST_MS;

  function heard() {
    lastNews = Date.now();
  }

  // The pill counts seconds while reconnecting; screen readers hear only the changes of state.
  function setLink(kind, text) {
    if (kind !== link || !ui.linkLive.textContent) ui.linkLive.textContent = kind === 'retry' ? 'Reconnecting' : text;
    link = kind;
    ui.link.dataset.state = kind;
    ui.link.textContent = text;
    applyEnabled();
  }

  function showReconnecting() {
    const since = Date.now() - lastNews;
    if (since < RECONNECTING_FOR_MS) {
      const s = Math.max(1, Math.round(since / 1000));
      setLink('retry', 'Reconnecting… ' + s + ' s');
      ui.link.title = 'Last news from the player ' + s + ' s ago';
    } else {
      setLink('down', 'Player unreachable');
      ui.link.title = 'Still trying to reach ' + server;
    }
  }

  // The player seems gone: say so at once, disable the controls, and try again with backoff.
  function lost() {
    if (link !== 'on') return;
    stopUpdates();
    backoffMs = BACKOFF_FIRST_MS;
    showReconnecting();
    clearInterval(tickTimer);
    tickTimer = setInterval(showReconnecting, 1000);
    scheduleAttempt();
  }

  function scheduleAttempt() {
    clearTimeout(retryTimer);
    retryTimer = setTimeout(attempt, backoffMs);
    backoffMs = Math.min(BACKOFF_MAX_MS, backoffMs * 2);
  }

  // One reconnection attempt: everything is read again.
  async function attempt() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    const seq = connectSeq;
    try {
      await loadEverything();
      if (seq !== connectSeq) return;
      goLive();
    } catch (e) {
      if (seq !== connectSeq) return;
      if (e.status === 401) return showError(e);
      if (link === 'retry' || link === 'down') scheduleAttempt();
    }
  }

  function stopRetrying() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    clearInterval(tickTimer);
    tickTimer = 0;
  }

  function goLive() {
    stopRetrying();
    backoffMs = BACKOFF_FIRST_MS;
    document.body.classList.remove('setup');
    if (!ui.notice.hidden && ui.notice.dataset.kind === 'error') clearNotice();
    ui.link.title = '';
    setLink('on', 'Connected');
    showWho();
    startUpdates();
  }

  function showWho() {
    const who = !authRequired ? 'No pairing needed' : labelFor(server) ? 'Paired as ' + labelFor(server) : 'Paired';
    ui.who.textContent = who + (readOnly ? ' · watch only' : '');
  }

  // The controls follow the connection, the player's read-only setting and the LAN refusal.
  function applyEnabled() {
    const live = link === 'on';
    const writes = live && !readOnly && !lanRefused;
    ui.views.dataset.live = live ? 'on' : 'off';
    for (const el of ui.views.querySelectorAll('button, input, select')) {
      if (el.closest('#view-settings')) continue;
      el.disabled = !(el.hasAttribute('data-read') ? live : writes);
    }
    if (!live) for (const el of [...pending.keys()]) clearPending(el);
  }

  // ---- following the player --------------------------------------------------------------------

  let stream = null; // AbortController of the followed event stream
  let streamRetry = 0;
  let streamRetryMs = 2000; // until the stream says otherwise ("retry:")
  let streamFailures = 0;
  let pollTimer = 0;

  // How the page learns of changes made elsewhere: "stream" (pushed) or "poll". For tests and
  // styling.
  function setUpdates(kind) {
    ui.link.dataset.updates = kind;
  }

  // Polls the state until a stream opens. Started once; stream retries leave it running.
  function startPolling() {
    setUpdates('poll');
    if (pollTimer) return;
    pollTimer = setInterval(async () => {
      if (document.hidden || link !== 'on') return;
      try {
        renderState(await request('GET', '/api/v1/state'));
      } catch (e) {
        if (e.status === 0) lost();
        else if (e.status === 401) showError(e);
      }
    }, POLL_MS);
  }

  function stopPolling() {
    clearInterval(pollTimer);
    pollTimer = 0;
  }

  function stopStream() {
    clearTimeout(streamRetry);
    streamRetry = 0;
    if (stream) stream.abort();
    stream = null;
  }

  function startUpdates() {
    stopStream();
    streamFailures = 0;
    followStream();
  }

  function stopUpdates() {
    stopStream();
    stopPolling();
    setUpdates('none');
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
    if (!data.length) return;
    let doc = null;
    try {
      doc = JSON.parse(data.join('\n'));
    } catch (_) { return; /* the next one will do */ }
    if (!doc || typeof doc !== 'object') return;
    const apply = {
      state: () => { if ('playing' in doc) renderState(doc); },
      tracks: () => renderTracks(doc),
      chapters: () => renderChapters(doc),
      queue: () => renderQueue(doc),
      devices: () => { if (Array.isArray(doc.devices)) renderDevices(doc); },
    }[name];
    if (apply) apply();
  }

  // Follows the event stream until it ends; meanwhile nothing polls.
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
    } catch (_) { /* unreachable, or aborted */ }
    if (stream !== ctl) return;
    const type = res ? res.headers.get('content-type') || '' : '';
    if (!res) return streamEnded(ctl);
    heard();
    if (!res.ok || !res.body || !type.startsWith('text/event-stream')) {
      if (res.body) res.body.cancel().catch(() => {});
      if (res.status === 401) return showError(new ApiError(401, 'unauthorized', ''));
      // A player without the stream is polled from then on; a refused stream (too many, busy)
      // is tried again later while the state is polled.
      return streamRefused(ctl, ![404, 501, 403].includes(res.status));
    }
    streamFailures = 0;
    stopPolling();
    setUpdates('stream');
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    let silence = 0;
    const watch = () => {
      clearTimeout(silence);
      silence = setTimeout(() => ctl.abort(), STREAM_SILENCE_MS);
    };
    watch();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done || stream !== ctl) break;
        heard();
        watch();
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
    clearTimeout(silence);
    reader.cancel().catch(() => {});
    streamEnded(ctl);
  }

  // The stream ended or could not be opened: one request tells whether the player is still there.
  async function streamEnded(ctl) {
    if (stream !== ctl) return;
    stream = null;
    try {
      renderState(await request('GET', '/api/v1/state', undefined, { timeout: PROBE_TIMEOUT_MS }));
    } catch (e) {
      if (e.status === 0) return lost();
      if (e.status === 401) return showError(e);
    }
    streamRefused(null, true);
  }

  // No stream for now: poll the state, and try the stream again later (backing off) when `retry`.
  function streamRefused(ctl, retry) {
    if (ctl && stream !== ctl) return;
    stream = null;
    if (link !== 'on') return;
    startPolling();
    if (!retry) return;
    streamFailures++;
    const wait = Math.min(BACKOFF_MAX_MS, streamRetryMs * 2 ** Math.min(streamFailures - 1, 3));
    clearTimeout(streamRetry);
    streamRetry = setTimeout(() => { streamRetry = 0; if (!stream && link === 'on') followStream(); }, wait);
  }

  // ---- rendering -------------------------------------------------------------------------------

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

  function text(v) {
    return typeof v === 'string' ? v : '';
  }

  function list(v) {
    return Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : [];
  }

  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'on') e.addEventListener('click', v);
      else if (k in e && typeof v !== 'string') e[k] = v;
      else e.setAttribute(k, v);
    }
    e.append(...children.filter((c) => c !== null && c !== undefined));
    return e;
  }

  function icon(name) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', '#i-' + name);
    svg.append(use);
    return svg;
  }

  function setIcon(button, name) {
    const use = button.querySelector('use');
    if (use && use.getAttribute('href') !== '#i-' + name) use.setAttribute('href', '#i-' + name);
  }

  // Fills a list element with its items, or with one line saying there is nothing.
  function fillList(listEl, items, emptyText) {
    if (!items.length) items.push(el('li', { class: 'meta' }, el('span', { class: 'item' }, emptyText)));
    listEl.replaceChildren(...items);
  }

  let lastUrl = null;

  function renderState(s) {
    if (!s || typeof s !== 'object') return;
    state = s;
    stateAt = Date.now();
    // A control still waiting for its change keeps what the user chose (no flipping back to the
    // old value while the player gets to it).
    settlePending();
    ui.title.textContent = text(s.title) || 'Untitled';
    ui.url.textContent = text(s.url);
    ui.url.title = ui.url.textContent;

    const dur = Math.max(0, num(s.duration_sec, 0));
    const pos = Math.min(dur, Math.max(0, num(s.position_sec, 0)));
    ui.position.max = String(Math.ceil(dur));
    if (!dragging) ui.position.value = String(pos);
    ui.position.setAttribute('aria-valuetext', fmtTime(pos) + ' of ' + fmtTime(dur));
    if (!dragging) ui.posText.textContent = fmtTime(pos);
    ui.durText.textContent = fmtTime(dur);

    const playing = s.playing === true;
    ui.play.setAttribute('aria-pressed', String(playing));
    ui.play.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    setIcon(ui.play, playing ? 'pause' : 'play');

    const vol = Math.round(num(s.volume, 0));
    if (!held(ui.volume)) {
      if (document.activeElement !== ui.volume) ui.volume.value = String(vol);
      ui.volumeOut.textContent = String(vol);
    }
    const muted = s.muted === true;
    ui.mute.setAttribute('aria-pressed', String(muted));
    ui.mute.setAttribute('aria-label', muted ? 'Unmute' : 'Mute');
    setIcon(ui.mute, muted ? 'muted' : 'vol');

    const rate = num(s.rate, 1);
    if (![...ui.rate.options].some((o) => Number(o.value) === rate))
      ui.rate.append(el('option', { value: String(rate) }, rate + '×'));
    if (!held(ui.rate)) for (const o of ui.rate.options) o.selected = Number(o.value) === rate;

    if (document.activeElement !== ui.delay) ui.delay.value = String(num(s.subtitle_delay_ms, 0));
    followSelections();
    showArtwork(s);

    // Another file: its tracks, chapters, queue position and picture.
    const url = text(s.url);
    if (lastUrl !== null && url !== lastUrl) reloadLists();
    lastUrl = url;
  }

  // The selected audio and subtitle tracks and the current chapter follow the state.
  function followSelections() {
    if (!state) return;
    if (typeof state.active_audio === 'number' && !held(ui.audio)) selectValue(ui.audio, state.active_audio);
    if (typeof state.active_subtitle === 'number' && !held(ui.subtitle))
      selectValue(ui.subtitle, state.active_subtitle < 0 ? -1 : state.active_subtitle);
    if (typeof state.current_chapter === 'number')
      for (const b of ui.chapters.querySelectorAll('button.item'))
        b.setAttribute('aria-current', String(Number(b.dataset.index) === state.current_chapter));
  }

  function selectValue(select, value) {
    if ([...select.options].some((o) => o.value === String(value))) select.value = String(value);
  }

  function reloadLists() {
    Promise.all([
      optional('GET /api/v1/tracks', loadTracks),
      optional('GET /api/v1/chapters', loadChapters),
      optional('GET /api/v1/queue', loadQueue),
      pictureFor(),
    ]).catch(() => {});
  }

  // ISO 639 codes as the browser names them; the B forms of ISO 639-2 mapped to their BCP 47 tag.
  const BIBLIOGRAPHIC = {
    alb: 'sq', arm: 'hy', baq: 'eu', bur: 'my', chi: 'zh', cze: 'cs', dut: 'nl', fre: 'fr', geo: 'ka',
    ger: 'de', gre: 'el', ice: 'is', mac: 'mk', mao: 'mi', may: 'ms', per: 'fa', rum: 'ro', slo: 'sk',
    tib: 'bo', wel: 'cy',
  };
  let langNames = null;
  try {
    langNames = new Intl.DisplayNames(navigator.languages && navigator.languages.length ? navigator.languages : ['en'], { type: 'language', fallback: 'none' });
  } catch (_) { /* an old browser: codes as they are */ }

  function langName(code) {
    const c = text(code).trim().toLowerCase();
    if (!/^[a-z]{2,3}$/.test(c) || !langNames) return text(code);
    try {
      const name = langNames.of(BIBLIOGRAPHIC[c] || c);
      return name && name.toLowerCase() !== c ? name : text(code);
    } catch (_) {
      return text(code);
    }
  }

  function trackLabel(t) {
    const lang = langName(t.lang);
    const title = text(t.title);
    if (title && lang && !title.toLowerCase().includes(lang.toLowerCase())) return lang + ' · ' + title;
    return title || lang || 'Track ' + t.index;
  }

  function renderTracks(t) {
    const chosen = [ui.audio, ui.subtitle].map((x) => (held(x) ? x.value : null));
    const audio = list(t.audio);
    ui.audio.replaceChildren(...audio.map((x) => el('option', { value: String(x.index), selected: x.selected === true }, trackLabel(x))));
    const subs = list(t.subtitle);
    ui.subtitle.replaceChildren(el('option', { value: '-1', selected: !subs.some((x) => x.selected === true) }, 'Off'),
      ...subs.map((x) => el('option', { value: String(x.index), selected: x.selected === true }, trackLabel(x))));
    [ui.audio, ui.subtitle].forEach((x, i) => { if (chosen[i] !== null) selectValue(x, chosen[i]); });
    followSelections();
    applyEnabled();
    ui.audio.disabled = ui.audio.disabled || audio.length < 2;
  }

  function renderChapters(c) {
    const items = list(c.chapters).map((ch) => {
      const b = el('button', { type: 'button', class: 'item', 'data-index': String(ch.index) },
        el('span', {}, text(ch.title) || 'Chapter ' + (Number(ch.index) + 1)),
        el('span', { class: 'when' }, fmtTime(num(ch.start_sec, 0))));
      b.setAttribute('aria-current', String(ch.active === true));
      b.addEventListener('click', () => act(b, async () => {
        const s = await request('POST', '/api/v1/chapter', { index: ch.index });
        return s;
      }));
      return el('li', {}, b);
    });
    fillList(ui.chapters, items, 'No chapters.');
    followSelections();
    applyEnabled();
  }

  // The play queue: a tap on an item plays it; each item can be removed.
  function renderQueue(q) {
    const current = num(q.current, -1);
    const edits = offered('POST /api/v1/queue');
    const items = list(q.items).map((it, i) => {
      const name = text(it.title) || text(it.url) || 'Item ' + (i + 1);
      const b = el('button', { type: 'button', class: 'item' }, el('span', { class: 'ellipsis' }, name));
      b.setAttribute('aria-current', String(i === current));
      b.addEventListener('click', () => actQueue(b, { op: 'play', index: i }));
      const li = el('li', {}, b);
      if (edits) {
        const rm = el('button', { type: 'button', class: 'icon small', 'aria-label': 'Remove ' + name }, icon('x'));
        rm.addEventListener('click', () => actQueue(rm, { op: 'remove', index: i }));
        li.append(rm);
      }
      if (!edits) b.dataset.read = '';
      return li;
    });
    fillList(ui.queue, items, 'The queue is empty.');
    settleQueueEdits();
    applyEnabled();
  }

  async function loadTracks() { renderTracks(await request('GET', '/api/v1/tracks')); }
  async function loadChapters() { renderChapters(await request('GET', '/api/v1/chapters')); }
  async function loadQueue() { renderQueue(await request('GET', '/api/v1/queue')); }

  // ---- picture ---------------------------------------------------------------------------------

  let frameUrl = '';
  let artwork = '';

  // Artwork the state names (a data: or http(s) image) wins over a captured frame.
  function showArtwork(s) {
    const a = [s.artwork_url, s.artwork, s.thumbnail].map(text).find((x) => /^(data:image\/|https?:)/.test(x)) || '';
    if (a === artwork) return;
    artwork = a;
    if (a) setPicture(a, 'Artwork of ' + (text(s.title) || 'the current item'));
  }

  function setPicture(src, alt) {
    ui.frame.src = src;
    ui.frame.alt = alt;
    ui.frame.hidden = false;
    ui.frameCard.hidden = false;
  }

  async function capture() {
    const blob = await request('GET', '/api/v1/debug/frame.png', undefined, { as: 'blob' });
    if (frameUrl) URL.revokeObjectURL(frameUrl);
    frameUrl = URL.createObjectURL(blob);
    setPicture(frameUrl, 'Frame captured at ' + new Date().toLocaleTimeString());
  }

  function pictureFor() {
    if (artwork || !offered('GET /api/v1/debug/frame.png')) return Promise.resolve();
    return capture().catch(() => {});
  }

  // ---- library ---------------------------------------------------------------------------------

  let browsing = null; // { source, path }

  function openButtons(url, name) {
    const out = [];
    if (offered('POST /api/v1/open')) {
      const o = el('button', { type: 'button', 'aria-label': 'Open ' + name }, 'Open');
      o.addEventListener('click', () => act(o, () => openUrl(url)));
      out.push(o);
    }
    if (offered('POST /api/v1/queue')) {
      const a = el('button', { type: 'button', class: 'icon small', 'aria-label': 'Add ' + name + ' to the queue' }, icon('add'));
      a.addEventListener('click', () => actQueue(a, { op: 'add', url }, 'Added to the queue'));
      out.push(a);
    }
    return out;
  }

  async function openUrl(url) {
    const s = await request('POST', '/api/v1/open', { url });
    showView('now');
    return s;
  }

  // A small picture where the player sends one inline (a data: image; nothing is fetched).
  function thumb(item) {
    const a = text(item.artwork);
    return /^data:image\//.test(a) ? el('img', { class: 'thumb', src: a, alt: '' }) : null;
  }

  function entryItem(item, name, url, extra) {
    return el('li', {}, thumb(item), el('span', { class: 'item' }, name, extra ? el('span', { class: 'meta' }, ' ' + extra) : null),
      ...(url ? openButtons(url, name) : []));
  }

  function renderHome(h) {
    const parts = [];
    for (const row of list(h.rows)) {
      const items = list(row.items).map((it) => entryItem(it, text(it.title) || text(it.url), text(it.url),
        typeof it.position_sec === 'number' && it.position_sec > 0 ? fmtTime(it.position_sec) : ''));
      const ul = el('ul', { class: 'list' });
      fillList(ul, items, 'Nothing here.');
      parts.push(el('h3', {}, text(row.title) || text(row.id) || 'Home'), ul);
    }
    if (!parts.length) parts.push(el('p', { class: 'meta' }, 'The player shows nothing on its home screen.'));
    ui.home.replaceChildren(...parts);
    applyEnabled();
  }

  function renderSources(d) {
    const items = list(d.sources).map((src) => {
      const id = text(src.id);
      const b = el('button', { type: 'button', 'data-read': '', 'data-id': id }, text(src.name) || id || text(src.type));
      b.setAttribute('aria-pressed', String(!!browsing && browsing.source === id));
      b.addEventListener('click', () => act(b, () => browseTo(id, '/')));
      return el('li', {}, b);
    });
    if (!items.length) items.push(el('li', { class: 'meta' }, 'No sources.'));
    ui.sources.replaceChildren(...items);
    applyEnabled();
  }

  function joinPath(dir, name) {
    return (dir.endsWith('/') ? dir : dir + '/') + name;
  }

  async function browseTo(source, path) {
    const d = await request('GET', '/api/v1/browse?source=' + encodeURIComponent(source) + '&path=' + encodeURIComponent(path));
    browsing = { source, path };
    for (const b of ui.sources.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.dataset.id === source));
    renderBrowse(d, source, path);
  }

  function renderBrowse(d, source, path) {
    const parts = path.split('/').filter(Boolean);
    const chip = [...ui.sources.querySelectorAll('button')].find((b) => b.dataset.id === source);
    const crumbs = [el('li', {}, crumb(chip ? chip.textContent : source, source, '/', parts.length === 0))];
    parts.forEach((p, i) => crumbs.push(el('li', {}, crumb(p, source, '/' + parts.slice(0, i + 1).join('/'), i === parts.length - 1))));
    ui.crumbs.replaceChildren(...crumbs);
    const items = list(d.entries).map((e) => {
      const name = text(e.name) || text(e.title) || text(e.url);
      if (e.is_dir === true) {
        const b = el('button', { type: 'button', class: 'item', 'data-read': '' }, el('span', {}, name + '/'));
        b.addEventListener('click', () => act(b, () => browseTo(source, text(e.path) || joinPath(path, name))));
        return el('li', {}, b);
      }
      return entryItem(e, name, text(e.url), typeof e.duration_sec === 'number' && e.duration_sec > 0 ? fmtTime(e.duration_sec) : '');
    });
    fillList(ui.entries, items, 'This folder is empty.');
    ui.browse.hidden = false;
    applyEnabled();
  }

  function crumb(label, source, path, current) {
    const b = el('button', { type: 'button', 'data-read': '' }, label);
    if (current) b.setAttribute('aria-current', 'page');
    b.addEventListener('click', () => act(b, () => browseTo(source, path)));
    return b;
  }

  async function loadLibrary() {
    await Promise.all([
      optional('GET /api/v1/home', async () => renderHome(await request('GET', '/api/v1/home'))),
      optional('GET /api/v1/sources', async () => renderSources(await request('GET', '/api/v1/sources'))),
    ]);
    if (browsing && offered('GET /api/v1/browse')) await browseTo(browsing.source, browsing.path).catch(() => {});
  }

  // ---- devices ---------------------------------------------------------------------------------

  function when(ms) {
    return typeof ms === 'number' && ms > 0 ? new Date(ms).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' }) : '';
  }

  async function loadDevices() {
    let d;
    try {
      d = await request('GET', '/api/v1/devices');
    } catch (e) {
      if (e.status === 404 || e.status === 501) {
        devicesOffered = false;
        applyCapabilities();
        return;
      }
      throw e;
    }
    devicesOffered = true;
    applyCapabilities();
    renderDevices(d);
  }

  function renderDevices(d) {
    const all = list(d.devices);
    const mine = all.find((x) => x.this === true);
    ownDevice = mine ? text(mine.id) : '';
    if (mine && text(mine.label)) {
      writeMap(KEY_LABELS, server, text(mine.label));
      showWho();
    }
    const items = all.map((dev) => {
      const id = text(dev.id);
      const label = text(dev.label) || id;
      const info = [dev.read_only === true ? 'read-only' : '', dev.paired_ms ? 'paired ' + when(dev.paired_ms) : '',
        dev.last_used_ms ? 'last used ' + when(dev.last_used_ms) : ''].filter(Boolean).join(' · ');
      const head = el('span', { class: 'item' }, label, dev.this === true ? el('strong', {}, ' (this device)') : null,
        info ? el('span', { class: 'meta' }, el('br'), info) : null);
      const li = el('li', { 'data-id': id }, head);
      // A read-only player lets each device sign itself out and nothing more: no renaming, no
      // removing others. (A read-only token sees only its own device.)
      if (dev.this === true) {
        const input = el('input', { type: 'text', value: label, 'aria-label': 'Name of this device', maxlength: '63', 'data-read': '' });
        const save = el('button', { type: 'button', 'data-read': '' }, 'Rename');
        save.addEventListener('click', () => act(save, async () => {
          renderDevices(await request('POST', '/api/v1/devices/rename', { id, label: input.value.trim() }));
          return null;
        }));
        const out = el('button', { type: 'button', 'data-read': '' }, 'Sign out');
        out.addEventListener('click', () => act(out, async () => {
          await request('POST', '/api/v1/devices/revoke', { id });
          storeToken(server, '');
          needPairing();
          return null;
        }));
        li.replaceChildren(el('div', { class: 'device' }, head, el('div', { class: 'row' }, ...(serverReadOnly ? [out] : [input, save, out]))));
      } else if (!serverReadOnly) {
        const rm = el('button', { type: 'button', 'data-read': '', 'aria-label': 'Remove ' + label }, 'Remove');
        rm.addEventListener('click', () => act(rm, async () => {
          renderDevices(await request('POST', '/api/v1/devices/revoke', { id }));
          return null;
        }));
        li.append(rm);
      }
      return li;
    });
    fillList(ui.devices, items, 'No paired devices.');
    applyEnabled();
  }

  // ---- loading ---------------------------------------------------------------------------------

  async function loadCapabilities() {
    try {
      const c = await request('GET', '/api/v1/capabilities');
      caps = new Set(Array.isArray(c.routes) ? c.routes.filter((r) => typeof r === 'string') : []);
      readOnly = c.read_only === true;
      // Without pairing on a network listener the player refuses changes from other machines'
      // browsers: from a page that is not on the player's own machine, every change would fail.
      lanRefused = c.lan_changes_refused === true && !loopbackName(location.hostname);
    } catch (e) {
      if (e.status !== 404) throw e;
      caps = null; // a player without the route: 501 answers tell
    }
    ui.lanNotice.hidden = !lanRefused;
    applyCapabilities();
  }

  async function loadHealth() {
    const h = await request('GET', '/api/v1/health');
    authRequired = h.auth_required === true;
    serverReadOnly = h.read_only === true;
    const name = text(h.server_name) || 'player';
    ui.serverInfo.textContent = name + (text(h.version) ? ' ' + h.version : '') + (h.read_only === true ? ' · read-only' : '') +
      (authRequired ? '' : ' · no pairing needed');
    return h;
  }

  // Everything the page shows, read again (at connect and after every reconnection).
  async function loadEverything() {
    await loadHealth();
    if (authRequired && !tokenFor(server)) throw new ApiError(401, 'unauthorized', '');
    await loadCapabilities();
    const [s] = await Promise.all([
      request('GET', '/api/v1/state'),
      optional('GET /api/v1/tracks', loadTracks),
      optional('GET /api/v1/chapters', loadChapters),
      optional('GET /api/v1/queue', loadQueue),
      loadLibrary(),
      loadDevices().catch(() => {}),
    ]);
    lastUrl = null;
    renderState(s);
    lastUrl = text(s.url);
    await pictureFor();
  }

  // Before pairing: the focused screen with the player's address and the code.
  function needPairing() {
    stopUpdates();
    stopRetrying();
    document.body.classList.add('setup');
    ui.codeField.hidden = !authRequired;
    ui.who.textContent = '';
    setLink('off', authRequired ? 'Not paired' : 'Not connected');
  }

  // Reads the health document, then the player's state when this browser holds a token.
  async function connect() {
    // Only the latest connect may touch the page: an older one can still be waiting for an
    // address that was typed over.
    const seq = ++connectSeq;
    const stale = () => seq !== connectSeq;
    stopUpdates();
    stopRetrying();
    server = normalizeServer(ui.server.value);
    if (!server) {
      needPairing();
      return showError(new ApiError(0, 'no_server', ''));
    }
    ui.server.value = server;
    try { localStorage.setItem(KEY_SERVER, server); } catch (_) { /* ignore */ }
    if (server !== shownServer) {
      resetView();
      shownServer = server;
    }
    if (link !== 'on') ui.link.textContent = 'Connecting…';
    try {
      await loadHealth();
      if (stale()) return;
      clearNotice();
      if (authRequired && !tokenFor(server)) {
        needPairing();
        ui.code.focus();
        return;
      }
      await loadEverything();
      if (stale()) return;
      goLive();
    } catch (e) {
      if (stale()) return;
      if (e.status === 0 && tokenFor(server) && e.code !== 'no_server') {
        // Paired before: this is a player that went away; keep trying by itself.
        document.body.classList.remove('setup');
        setLink('on', 'Connected');
        heard();
        lost();
        return;
      }
      needPairing();
      showError(e);
    }
  }

  async function pair(ev) {
    if (ev) ev.preventDefault();
    server = normalizeServer(ui.server.value);
    if (!server) return showError(new ApiError(0, 'no_server', ''));
    ui.server.value = server;
    try { localStorage.setItem(KEY_SERVER, server); } catch (_) { /* ignore */ }
    // Pasted codes come as "826 944" or "826-944".
    const code = ui.code.value.replace(/[\s\u00a0-]+/g, '');
    if (!/^\d{6}$/.test(code)) {
      say('Six digits, please', 'The pairing code is the six-digit number the player shows.');
      markFailed(ui.code);
      ui.code.focus();
      return;
    }
    ui.pair.disabled = true;
    try {
      const label = clientName();
      const r = await request('POST', '/api/v1/pair/verify', { code, client: label });
      if (typeof r.token !== 'string' || !r.token) throw new ApiError(500, 'bad_json', 'No token in the answer');
      storeToken(server, r.token, label);
      ui.code.value = '';
      clearNotice();
      await connect();
    } catch (e) {
      showError(e, ui.pair);
    } finally {
      if (ui.pair.textContent === 'Pair') ui.pair.disabled = false;
    }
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

  // Another player: nothing of the previous one stays on the screen.
  function resetView() {
    state = null;
    lastUrl = null;
    caps = null;
    missing.clear();
    readOnly = false;
    lanRefused = false;
    devicesOffered = false;
    ownDevice = '';
    serverReadOnly = false;
    browsing = null;
    ui.lanNotice.hidden = true;
    ui.title.textContent = '—';
    ui.url.textContent = '';
    ui.position.max = '0';
    ui.position.value = '0';
    ui.posText.textContent = '0:00';
    ui.durText.textContent = '0:00';
    ui.play.setAttribute('aria-pressed', 'false');
    ui.volume.value = '0';
    ui.volumeOut.textContent = '0';
    ui.delay.value = '0';
    for (const e of [ui.audio, ui.subtitle, ui.chapters, ui.queue, ui.home, ui.sources, ui.entries, ui.crumbs, ui.devices]) e.replaceChildren();
    ui.browse.hidden = true;
    if (frameUrl) URL.revokeObjectURL(frameUrl);
    frameUrl = '';
    artwork = '';
    ui.frame.hidden = true;
    ui.frame.removeAttribute('src');
    ui.frameCard.hidden = true;
    ui.serverInfo.textContent = '';
    applyCapabilities();
  }

  // ---- actions ---------------------------------------------------------------------------------

  let actions = Promise.resolve(); // the queue of user actions, one request at a time
  let dragging = false;

  // Runs one user action on `control` after the ones before it (a tap while a request is in
  // flight waits its turn instead of being lost). A state document in the answer is shown at
  // once; a plain acknowledgement marks the control pending until the state follows.
  function act(control, fn, kind) {
    // Held from the user's change: a state the player sends before it has the change (the stream
    // is quicker than the answer) must not set the control back.
    inFlight.set(control, (inFlight.get(control) || 0) + 1);
    const run = async () => {
      delete control.dataset.failed;
      let doc;
      try {
        doc = await fn();
      } catch (e) {
        release(control);
        showError(e, control);
        if (state) renderState(state); // what the player has, not what was asked
        if (e.status === 0 && link === 'on') lost();
        return;
      }
      if (isPlainAck(doc)) markPending(control, kind);
      release(control);
      if (!ui.notice.hidden && ui.notice.dataset.kind === 'error') clearNotice();
      if (doc && typeof doc === 'object' && 'playing' in doc) renderState(doc);
    };
    actions = actions.then(run);
    return actions;
  }

  // A queue edit: the queue is read again after it, and the state when the answer is not one; after
  // a plain acknowledgement the control stays pending until the stream brings the edited queue.
  function actQueue(control, edit, done) {
    return act(control, async () => {
      const doc = await request('POST', '/api/v1/queue', edit);
      if (done) say(done, '', { kind: 'info', ms: 2500 });
      if (isPlainAck(doc)) return doc; // the edited queue comes on the stream once it is made
      await optional('GET /api/v1/queue', loadQueue);
      return doc && 'playing' in doc ? doc : request('GET', '/api/v1/state');
    }, 'queue');
  }

  // Next and previous move to another file: the lists follow from the state's url.
  function post(path, body) {
    return () => request('POST', path, body);
  }

  function seekTo(control, seconds) {
    return act(control, post('/api/v1/seek', { seconds: Math.max(0, seconds) }));
  }

  // ---- views -----------------------------------------------------------------------------------

  let currentView = 'now';
  const wide = window.matchMedia('(min-width: 960px)');

  function isShown(name) {
    const tab = ui.tabs.querySelector('[data-tab="' + name + '"]');
    return !!tab && !tab.hidden;
  }

  // Phones show one view; wide screens keep now playing beside the chosen one.
  function showView(name) {
    if (!isShown(name)) name = 'now';
    currentView = name;
    let beside = name;
    if (wide.matches && name === 'now') beside = ['queue', 'library', 'settings'].find(isShown) || 'settings';
    for (const b of ui.tabs.querySelectorAll('[data-tab]')) {
      if ((wide.matches ? beside : name) === b.dataset.tab) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    for (const v of document.querySelectorAll('.view')) {
      const on = v.dataset.view === name || (wide.matches && (v.dataset.view === 'now' || v.dataset.view === beside));
      v.classList.toggle('off', !on);
    }
  }

  // ---- binding ---------------------------------------------------------------------------------

  function bind() {
    ui.connectForm.addEventListener('submit', pair);
    ui.server.addEventListener('change', connect);
    ui.reconnect.addEventListener('click', connect);
    ui.noticeClose.addEventListener('click', clearNotice);
    ui.noticeRetry.addEventListener('click', () => {
      clearNotice();
      if (link === 'retry' || link === 'down') attempt();
      else connect();
    });
    ui.forget.addEventListener('click', () => {
      // The player forgets this device too (where it lists devices), so that no token it still
      // accepts is left that nobody keeps; an unreachable player keeps it until another device
      // removes it.
      if (ownDevice && tokenFor(server)) request('POST', '/api/v1/devices/revoke', { id: ownDevice }).catch(() => {});
      storeToken(server, '');
      authRequired = true;
      needPairing();
      ui.code.focus();
    });
    // Digits only, whatever was pasted ("826 944", "826-944").
    ui.code.addEventListener('input', () => {
      const digits = ui.code.value.replace(/\D+/g, '').slice(0, 6);
      if (digits !== ui.code.value) ui.code.value = digits;
    });

    for (const b of ui.tabs.querySelectorAll('[data-tab]')) b.addEventListener('click', () => showView(b.dataset.tab));
    wide.addEventListener('change', () => showView(currentView));

    ui.play.addEventListener('click', () =>
      act(ui.play, post(state && state.playing === true ? '/api/v1/pause' : '/api/v1/play')));
    ui.prev.addEventListener('click', () => act(ui.prev, post('/api/v1/previous')));
    ui.stop.addEventListener('click', () => act(ui.stop, post('/api/v1/stop')));
    ui.next.addEventListener('click', () => act(ui.next, post('/api/v1/next')));
    ui.back.addEventListener('click', () => seekTo(ui.back, num(state && state.position_sec, 0) - 10));
    ui.fwd.addEventListener('click', () => seekTo(ui.fwd, num(state && state.position_sec, 0) + 30));

    ui.position.addEventListener('input', () => {
      dragging = true;
      ui.posText.textContent = fmtTime(Number(ui.position.value));
    });
    ui.position.addEventListener('change', () => {
      dragging = false;
      seekTo(ui.position, Number(ui.position.value));
    });

    ui.seekForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const sec = parseTime(ui.seekTo.value);
      if (!isFinite(sec)) {
        say('Unreadable time', 'Write the position as seconds (90) or as minutes and seconds (1:30, 1:02:03).');
        markFailed(ui.seekTo);
        ui.seekTo.focus();
        return;
      }
      seekTo(ui.seekTo, sec).then(() => { ui.seekTo.value = ''; });
    });

    ui.volume.addEventListener('input', () => { ui.volumeOut.textContent = ui.volume.value; });
    ui.volume.addEventListener('change', () => act(ui.volume, post('/api/v1/volume', { volume: Number(ui.volume.value) })));
    ui.mute.addEventListener('click', () => act(ui.mute, post('/api/v1/volume', { muted: !(state && state.muted === true) })));
    ui.rate.addEventListener('change', () => act(ui.rate, post('/api/v1/rate', { rate: Number(ui.rate.value) })));

    // The choice is read at once: a state arriving before the request leaves sets the list back.
    const selectTrack = (kind, select) => { const index = Number(select.value); return act(select, async () => {
      const s = await request('POST', '/api/v1/track', { kind, index });
      await optional('GET /api/v1/tracks', loadTracks);
      return s;
    }); };
    ui.audio.addEventListener('change', () => selectTrack('audio', ui.audio));
    ui.subtitle.addEventListener('change', () => selectTrack('subtitle', ui.subtitle));

    const setDelay = (control, ms) => act(control, post('/api/v1/subtitles/delay', { delay_ms: Math.round(ms) }));
    ui.delayMinus.addEventListener('click', () => setDelay(ui.delayMinus, num(Number(ui.delay.value), 0) - 100));
    ui.delayPlus.addEventListener('click', () => setDelay(ui.delayPlus, num(Number(ui.delay.value), 0) + 100));
    ui.delay.addEventListener('change', () => setDelay(ui.delay, num(Number(ui.delay.value), 0)));

    ui.capture.addEventListener('click', () => act(ui.capture, async () => { await capture(); return null; }));

    ui.queueAdd.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const url = ui.queueUrl.value.trim();
      if (!url) return;
      actQueue(ui.queueUrl, { op: 'add', url }, 'Added to the queue').then(() => { ui.queueUrl.value = ''; });
    });
    ui.queueClear.addEventListener('click', () => actQueue(ui.queueClear, { op: 'clear' }));
    ui.openForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const url = ui.openUrl.value.trim();
      if (url) act(ui.openUrl, () => openUrl(url)).then(() => { ui.openUrl.value = ''; });
    });

    // Back in view or back on the network: try at once instead of waiting for the backoff.
    const now = () => {
      if (document.hidden) return;
      if (link === 'retry' || link === 'down') attempt();
      else if (link === 'on' && !stream) request('GET', '/api/v1/state').then(renderState, (e) => { if (e.status === 0) lost(); });
    };
    document.addEventListener('visibilitychange', now);
    window.addEventListener('online', now);
    // The device lost its network: nothing will answer, whatever the stream still looks like.
    window.addEventListener('offline', lost);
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
    // Controls that only read work for read-only tokens and refused writes alike.
    ui.capture.dataset.read = '';
    const code = takePairingCode();
    bind();
    showView('now');
    needPairing();
    if (code) {
      ui.code.value = code;
      pair();
    } else {
      connect();
    }
  }

  init();
})();
