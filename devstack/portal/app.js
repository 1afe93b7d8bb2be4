// The demo portal: a single-page app on the official Supabase JavaScript client that uses every
// method of the shell's bridge (window.ostral) and answers every page event the shell sends.
//
// It reports what it sees on the console, one line per fact, each starting with "ostral-demo: ",
// so that tests driving the shell can follow the page. Tokens are never logged.
(function () {
  'use strict';

  const RING_SECONDS = 30;
  const DIAL_NUMBER = '+15555550123';
  const SAMPLE_PDF = 'fleet/truck-214-inspection.pdf';
  const PROBE_SECONDS = 4;

  // The sidebar the page publishes, in this order. Maintenance cards have a section of their own
  // that the sidebar does not list: calls on the maintenance line link there.
  const SECTIONS = [
    { id: 'dashboard', title: 'Dashboard', path: '/', symbol: 'house' },
    { id: 'loads', title: 'Loads', path: '/loads', symbol: 'shippingbox', group: 'Operations' },
    { id: 'fleet', title: 'Fleet', path: '/fleet', symbol: 'truck.box', group: 'Operations' },
    { id: 'recruiting', title: 'Recruiting', path: '/recruiting', symbol: 'person.2', group: 'People' },
    { id: 'calls', title: 'Calls', path: '/calls', symbol: 'phone', group: 'People' },
  ];
  const ROUTE_ONLY_SECTIONS = [{ title: 'Maintenance', path: '/maintenance' }];

  const $ = (id) => document.getElementById(id);
  const report = (line) => console.log('ostral-demo: ' + line);
  const bridge = () => window.ostral || null;

  const config = window.OSTRAL_DEMO_CONFIG || null;
  const client =
    config && window.supabase && typeof window.supabase.createClient === 'function'
      ? window.supabase.createClient(config.backendUrl, config.anonKey)
      : null;

  const state = {
    user: null,
    calls: new Map(), // id -> { call, expiresAt }
    reportedCallCount: null,
    publishedBadge: undefined,
    callsChannel: null,
    callsUserId: null,
    pdfLink: null,
    files: [], // the files of the latest batch, as they arrive
    filesBatch: null,
    scanCount: 0,
  };

  function setText(id, text) {
    $(id).textContent = text;
  }

  // ---------------------------------------------------------------------------------------------
  // Navigation

  function navItems() {
    const badge = state.calls.size;
    return SECTIONS.map((section) => {
      const item = { id: section.id, title: section.title, path: section.path, symbol: section.symbol };
      if (section.group) item.group = section.group;
      if (section.id === 'calls' && badge > 0) item.badge = badge;
      return item;
    });
  }

  function publishNavigation() {
    const shell = bridge();
    state.publishedBadge = state.calls.size;
    if (shell) shell.setNavigation(navItems());
  }

  // The section that shows `pathname`: its own path or a path below it.
  function sectionOf(pathname) {
    for (const section of SECTIONS.concat(ROUTE_ONLY_SECTIONS)) {
      if (pathname === section.path) return section;
      if (section.path !== '/' && pathname.startsWith(section.path + '/')) return section;
    }
    return null;
  }

  function showRoute() {
    const { pathname, search } = window.location;
    const section = sectionOf(pathname);
    setText('route-title', section ? section.title : pathname);
    const rest = section ? (pathname.slice(section.path.length).replace(/^\//, '') + search) : '';
    $('route-card').hidden = rest === '';
    setText('route-card', rest === '' ? '' : 'Card: ' + rest);
    setText('route-path', pathname + search);
    document.title = (section ? section.title : pathname) + ' · Ostral demo portal';
    report('route ' + pathname + search);
    // The sidebar selects the item whose path leads the active path; a query would hide it.
    const shell = bridge();
    if (shell) shell.setActivePath(pathname);
  }

  // Shows `path` (a path of this origin, with its query), adding it to the history.
  function go(path) {
    let url;
    try {
      url = new URL(path, window.location.origin);
    } catch (e) {
      return;
    }
    if (url.origin !== window.location.origin) return;
    const target = url.pathname + url.search + url.hash;
    if (target !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.pushState(null, '', target);
    }
    showRoute();
  }

  window.addEventListener('popstate', showRoute);

  // Plain clicks on links of this origin stay in the page. Clicks with a modifier go on to the
  // browser, so that the shell can open them in a tab or a window.
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    const link = event.target.closest && event.target.closest('a[href]');
    if (!link || link.target) return;
    const url = new URL(link.href, window.location.href);
    if (url.origin !== window.location.origin) return;
    event.preventDefault();
    go(url.pathname + url.search + url.hash);
  });

  // ---------------------------------------------------------------------------------------------
  // The signed-in user

  // Whether `user` is still the signed-in user (a refreshed session brings a new user object).
  function sameUser(user) {
    return Boolean(state.user && user && state.user.id === user.id);
  }

  async function showProfile(user) {
    setText('user-name', '');
    if (!client || !user) return;
    const { data, error } = await client
      .from('profiles')
      .select('full_name')
      .eq('id', user.id)
      .maybeSingle();
    if (!sameUser(user)) return;
    if (!error && data && data.full_name) setText('user-name', data.full_name);
  }

  function showUser(session) {
    const user = session ? session.user : null;
    state.user = user;
    setText('user-email', user ? user.email : 'Not signed in');
    report('user ' + (user ? user.email : 'none'));
    // Calls to the client wait for the auth callback to return, so they run after it.
    window.setTimeout(() => {
      showProfile(user);
      watchCalls(user);
      signPdfLink(user);
    }, 0);
  }

  // A signed storage link of the sample PDF, made ahead so that the button opens it at once.
  async function signPdfLink(user) {
    state.pdfLink = null;
    if (!client || !user) return;
    const { data, error } = await client.storage.from('documents').createSignedUrl(SAMPLE_PDF, 3600);
    if (sameUser(user) && !error && data && data.signedUrl) state.pdfLink = shellPdfLink(data.signedUrl);
  }

  // The shell opens PDFs only from https links of the backend's storage, without a port. The
  // local backend speaks plain http on its own port, so its links are handed over in the https
  // form the shell accepts, and the shell fetches them from the backend it is configured with;
  // a real backend's link already has that form.
  function shellPdfLink(signedUrl) {
    const link = new URL(signedUrl);
    if (link.protocol === 'https:' && link.port === '') return link.href;
    return 'https://' + link.hostname + link.pathname + link.search;
  }

  function fallbackPdfLink() {
    const host = config ? new URL(config.backendUrl).hostname : '127.0.0.1';
    return 'https://' + host + '/storage/v1/object/sign/documents/' + SAMPLE_PDF + '?token=demo';
  }

  // ---------------------------------------------------------------------------------------------
  // Ringing calls

  function callerName(call) {
    return call.candidate_name || call.fleet_card_name || call.maintenance_card_name || 'Unknown caller';
  }

  // The portal path of the record the call matched, as the shell builds it.
  function callPath(call) {
    if (call.candidate_id) return '/recruiting?candidate=' + String(call.candidate_id).toLowerCase();
    if (call.fleet_card_id) return '/fleet?card=' + String(call.fleet_card_id).toLowerCase();
    if (call.maintenance_card_id) return '/maintenance?card=' + String(call.maintenance_card_id).toLowerCase();
    return null;
  }

  function renderCalls() {
    const list = $('calls');
    list.replaceChildren();
    for (const { call } of state.calls.values()) {
      const item = document.createElement('li');
      const name = document.createElement('strong');
      name.textContent = callerName(call);
      item.append(name, ' ' + call.caller_number + ' on ' + call.line);
      const path = callPath(call);
      if (path) {
        const link = document.createElement('a');
        link.href = path;
        link.textContent = 'Open ' + path;
        item.append(' · ', link);
      }
      list.append(item);
    }
    $('calls-empty').hidden = state.calls.size > 0;
    setText('call-count', String(state.calls.size));
  }

  function callsChanged() {
    scheduleExpiry();
    renderCalls();
    if (state.reportedCallCount !== state.calls.size) {
      state.reportedCallCount = state.calls.size;
      report('calls ' + state.calls.size);
    }
    if (state.publishedBadge !== state.calls.size) publishNavigation();
  }

  function applyChange(change) {
    const call = change.new && change.new.id ? change.new : null;
    const id = call ? call.id : change.old && change.old.id;
    if (!id) return;
    if (change.eventType === 'DELETE' || (call && call.ended_at)) {
      state.calls.delete(id);
    } else if (change.eventType === 'INSERT') {
      state.calls.set(id, { call, expiresAt: Date.now() + RING_SECONDS * 1000 });
    } else if (state.calls.has(id)) {
      state.calls.get(id).call = call;
    }
    callsChanged();
  }

  async function watchCalls(user) {
    const userId = user ? user.id : null;
    if (state.callsUserId === userId && (userId === null || state.callsChannel)) return;
    state.callsUserId = userId;
    if (state.callsChannel) {
      client.removeChannel(state.callsChannel);
      state.callsChannel = null;
    }
    state.calls.clear();
    if (!client || !user) {
      callsChanged();
      return;
    }
    state.callsChannel = client
      .channel('portal-live-calls')
      .on('postgres_changes', { event: '*', schema: 'public', table: 'live_calls' }, applyChange)
      .subscribe();
    const { data, error } = await client.rpc('live_calls_ringing');
    if (state.callsUserId !== userId) return;
    if (error) {
      setText('backend-state', 'cannot read the ringing calls: ' + error.message);
    } else {
      for (const call of data || []) {
        const left = Math.max(0, RING_SECONDS - (call.age_seconds || 0));
        if (!state.calls.has(call.id)) state.calls.set(call.id, { call, expiresAt: Date.now() + left * 1000 });
      }
    }
    callsChanged();
  }

  // A call rings for thirty seconds unless someone ends it first. The page wakes only when the
  // next call's window ends, so an idle desk costs nothing here.
  let expiryTimer = null;
  function scheduleExpiry() {
    window.clearTimeout(expiryTimer);
    expiryTimer = null;
    if (state.calls.size === 0) return;
    let next = Infinity;
    for (const entry of state.calls.values()) next = Math.min(next, entry.expiresAt);
    expiryTimer = window.setTimeout(expireCalls, Math.max(0, next - Date.now()) + 20);
  }
  function expireCalls() {
    const now = Date.now();
    let removed = false;
    for (const [id, entry] of state.calls) {
      if (entry.expiresAt <= now) {
        state.calls.delete(id);
        removed = true;
      }
    }
    if (removed) callsChanged();
    else scheduleExpiry();
  }

  // ---------------------------------------------------------------------------------------------
  // Page events from the shell

  function decodedSize(base64) {
    if (typeof base64 !== 'string') return 0;
    const padding = base64.endsWith('==') ? 2 : base64.endsWith('=') ? 1 : 0;
    return Math.max(0, Math.floor((base64.length * 3) / 4) - padding);
  }

  function renderFiles(skipped) {
    const list = $('files');
    list.replaceChildren();
    for (const file of state.files) {
      const item = document.createElement('li');
      const name = document.createElement('strong');
      name.textContent = file.name;
      item.append(name, ' ' + (file.type || 'unknown type') + ', ' + file.size + ' bytes');
      list.append(item);
    }
    if (skipped) {
      const item = document.createElement('li');
      item.className = 'muted';
      item.textContent = skipped + ' file(s) skipped';
      list.append(item);
    }
    $('files-empty').hidden = state.files.length > 0 || Boolean(skipped);
  }

  // One event per file of a batch, then one that closes the batch.
  function onFiles(detail) {
    const parts = Array.isArray(detail) ? detail : [detail];
    let skipped = 0;
    for (const part of parts) {
      if (!part || typeof part !== 'object') continue;
      if (part.batch !== state.filesBatch) {
        state.filesBatch = part.batch;
        state.files = [];
      }
      if (part.done) {
        skipped = Number(part.skipped) || 0;
      } else if (typeof part.name === 'string') {
        state.files.push({ name: part.name, type: part.type, size: decodedSize(part.base64) });
      }
    }
    renderFiles(skipped);
    report('files ' + state.files.length + ' ' + state.files.map((file) => file.name).join('|'));
  }

  function onRing(detail) {
    if (!detail || typeof detail.active !== 'boolean') return;
    setText('ring-state', detail.active ? 'yes, the desk rings for calls' : 'no');
    report('ring ' + detail.active);
  }

  async function onSession(detail) {
    if (!client) return;
    if (!detail || !detail.access_token || !detail.refresh_token) {
      // The shell signed out: the page drops its copy of the session without another request.
      await client.auth.signOut({ scope: 'local' });
      report('session none');
      return;
    }
    const { data, error } = await client.auth.setSession({
      access_token: detail.access_token,
      refresh_token: detail.refresh_token,
    });
    if (error || !data.session) {
      setText('backend-state', 'could not adopt the shell session: ' + (error ? error.message : 'no session'));
      console.warn('ostral demo portal: setSession failed', error ? error.message : '');
      return;
    }
    report('session ' + data.session.user.email);
  }

  function onScan(detail) {
    if (!detail) return;
    if (detail.file) {
      const size = decodedSize(detail.file.base64);
      setText('scan-result', 'Scan ' + detail.id + ': ' + detail.file.name + ' (' + detail.file.type + ', '
        + size + ' bytes)');
      report('scan ' + detail.id + ' file ' + detail.file.type + ' ' + size + ' bytes: ' + detail.file.name);
    } else {
      setText('scan-result', 'Scan ' + detail.id + ' failed: ' + detail.error);
      report('scan ' + detail.id + ' failed: ' + detail.error);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // The command palette

  function paletteEntries(filter) {
    const text = filter.trim().toLowerCase();
    return SECTIONS.filter((section) => section.title.toLowerCase().includes(text));
  }

  function renderPalette() {
    const list = $('palette-list');
    list.replaceChildren();
    paletteEntries($('palette-input').value).forEach((section, index) => {
      const item = document.createElement('li');
      item.textContent = section.title;
      if (index === 0) item.className = 'selected';
      item.addEventListener('click', () => {
        closePalette();
        go(section.path);
      });
      list.append(item);
    });
  }

  function openPalette() {
    $('palette').hidden = false;
    $('palette-input').value = '';
    renderPalette();
    $('palette-input').focus();
    report('palette');
  }

  function closePalette() {
    $('palette').hidden = true;
  }

  $('palette-input').addEventListener('input', renderPalette);
  $('palette-input').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      closePalette();
    } else if (event.key === 'Enter') {
      const first = paletteEntries($('palette-input').value)[0];
      closePalette();
      if (first) go(first.path);
    }
  });
  $('palette').addEventListener('click', (event) => {
    if (event.target === $('palette')) closePalette();
  });

  // ---------------------------------------------------------------------------------------------
  // The bridge's methods, one button and one key each

  async function adoptCurrentSession(shell) {
    if (!client) return;
    const { data } = await client.auth.getSession();
    if (data.session) {
      shell.adoptSession({ access_token: data.session.access_token, refresh_token: data.session.refresh_token });
    }
  }

  const ACTIONS = [
    { key: 'g', label: 'setNavigation', run: () => publishNavigation() },
    { key: 'r', label: 'setActivePath', run: (shell) => shell.setActivePath(window.location.pathname) },
    { key: 't', label: 'openWindow tab /loads', run: (shell) => shell.openWindow({ path: '/loads', tab: true }) },
    { key: 'w', label: 'openWindow window /fleet', run: (shell) => shell.openWindow({ path: '/fleet', tab: false }) },
    {
      key: 'b',
      label: 'openWindow beside /recruiting',
      run: (shell) => shell.openWindow({ path: '/recruiting', tab: false, beside: true }),
    },
    {
      key: 'n',
      label: 'notify',
      run: (shell) => shell.notify({ id: 'demo-note', title: 'Ostral demo', body: 'A note from the demo portal', path: '/calls' }),
    },
    { key: 'd', label: 'dial ' + DIAL_NUMBER, run: (shell) => shell.dial(DIAL_NUMBER) },
    { key: 'e', label: 'openExternal example.com', run: (shell) => shell.openExternal('https://example.com/') },
    { key: 'p', label: 'openPdf', run: (shell) => shell.openPdf(state.pdfLink || fallbackPdfLink(), 'Truck 214 inspection') },
    { key: 'x', label: 'openPdf (a broken link)', run: (shell) => shell.openPdf(fallbackPdfLink(), 'Broken link') },
    {
      key: 's',
      label: 'scan',
      run: (shell) => {
        state.scanCount += 1;
        shell.scan({ id: 'demo-scan-' + state.scanCount, accept: 'any' });
      },
    },
    { key: 'q', label: 'focusQuo', run: (shell) => shell.focusQuo() },
    { key: 'o', label: 'signOut', run: (shell) => shell.signOut() },
    { key: 'a', label: 'adoptSession', run: (shell) => adoptCurrentSession(shell) },
    { key: 'l', label: 'lock probe (in ' + PROBE_SECONDS + ' s, everything at once)', run: (shell) => armProbe(shell) },
  ];

  // The lock probe, for tests of the shell's lock: the page turns a colour nothing else has and
  // logs every key it receives; PROBE_SECONDS later it asks the shell for everything at once (each
  // bridge call, then a prompt), so that a test can lock the desk in between and see what the
  // page gets while it is locked and after.
  const probe = { armed: false };

  function armProbe(shell) {
    probe.armed = true;
    document.body.classList.add('probe');
    report('probe armed');
    setTimeout(() => {
      const calls = [
        ['notify', () => shell.notify({ id: 'probe-note', title: 'Probe', body: 'From the lock probe', path: '/calls' })],
        ['openExternal', () => shell.openExternal('https://example.com/probe')],
        ['dial', () => shell.dial(DIAL_NUMBER)],
        ['focusQuo', () => shell.focusQuo()],
        ['scan', () => shell.scan({ id: 'probe-scan', accept: 'any' })],
        ['openWindow', () => shell.openWindow({ path: '/loads/probe', tab: true })],
      ];
      for (const [name, call] of calls) {
        report('probe calls ' + name);
        call();
      }
      report('probe asks');
      const answer = window.prompt('Probe: type an answer');
      report('probe answer ' + JSON.stringify(answer));
    }, PROBE_SECONDS * 1000);
  }

  document.addEventListener('keydown', (event) => {
    if (probe.armed) report('key ' + event.key);
  }, true);

  function runAction(action) {
    report('action ' + action.key);
    const shell = bridge();
    setText('last-action', action.label + (shell ? '' : ' (not running in Ostral Admin)'));
    if (shell) action.run(shell);
  }

  for (const action of ACTIONS) {
    const button = document.createElement('button');
    button.type = 'button';
    const key = document.createElement('kbd');
    key.textContent = action.key;
    button.append(key, action.label);
    button.addEventListener('click', () => runAction(action));
    $('actions').append(button);
  }

  function typingInto(target) {
    if (!target || !target.tagName) return false;
    const tag = target.tagName.toLowerCase();
    return tag === 'input' || tag === 'textarea' || tag === 'select' || target.isContentEditable;
  }

  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || event.repeat) return;
    if (typingInto(event.target) || !$('palette').hidden) return;
    const action = ACTIONS.find((candidate) => candidate.key === event.key);
    if (!action) return;
    event.preventDefault();
    runAction(action);
  });

  // ---------------------------------------------------------------------------------------------
  // Start

  const shell = bridge();
  if (shell) {
    setText('shell-state', 'Ostral Admin (' + shell.capabilities.join(', ') + ')');
    setText('ring-state', shell.isRinging() ? 'yes, the desk rings for calls' : 'no');
    shell.on('navigate', (detail) => {
      if (detail && typeof detail.path === 'string') go(detail.path);
    });
    shell.on('ring', onRing);
    shell.on('palette', openPalette);
    shell.on('files', onFiles);
    shell.on('session', onSession);
    shell.on('scan', onScan);
  }

  showRoute();
  publishNavigation();

  if (!config) {
    setText('backend-state', 'no configuration (/config.js did not load)');
    report('user none');
  } else if (!client) {
    setText('backend-state', 'supabase-js did not load (run scripts/install-deps)');
    report('user none');
  } else {
    setText('backend-state', config.backendUrl);
    client.auth.onAuthStateChange((event, session) => showUser(session));
  }
})();
