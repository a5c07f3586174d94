// The demo till's sign-in and PIN account panels, mounted into #panel-signin and #panel-pin.
// Sign-in: auth_start opens the login page in the system browser; auth_poll every second until the
// code comes back (by the kelvarapos:// link or pasted with auth_submit); auth_cancel gives up.
// PIN accounts: pin_accounts, pin_save, pin_secret, pin_forget. Every rejection text of a desktop
// command is shown to the cashier unchanged.
(function () {
  'use strict';

  var POLL_MS = 1000;
  var ipc = window.__KELVARA_IPC__;
  var $ = function (id) { return document.getElementById(id); };

  function invoke(command, args) {
    if (!ipc) return Promise.reject('Halaman ini tidak dibuka di aplikasi desktop Kelvara POS.');
    return ipc.invoke(command, args || {}).catch(function (error) { throw String(error); });
  }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function base64url(bytes) {
    var text = '';
    bytes.forEach(function (b) { text += String.fromCharCode(b); });
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }
  function fromBase64url(text) {
    var plain = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
    return Uint8Array.from(plain, function (c) { return c.charCodeAt(0); });
  }

  // A device secret as the hosted page makes one: 32 random bytes, 43 characters.
  function newDeviceSecret() {
    var bytes = new Uint8Array(32);
    crypto.getRandomValues(bytes);
    return base64url(bytes);
  }

  // The demo login page puts the account into the code (a real server would answer it for the
  // code and verifier); any other code signs in a demo account.
  function accountFromCode(code) {
    // "kp1", 16 random characters, then base64url of {"email","name"} (see /pos/desktop-login).
    if (/^kp1[A-Za-z0-9_-]{17,}$/.test(code)) {
      try {
        var account = JSON.parse(new TextDecoder().decode(fromBase64url(code.slice(19))));
        if (account && typeof account.email === 'string' && account.email) return { email: account.email, name: account.name || null };
      } catch (e) { /* fall through */ }
    }
    return { email: 'kasir.demo@tokosarirasa.id', name: 'Kasir Demo' };
  }

  var style = el('style');
  style.textContent = [
    '.ksp-status { font-size: 13px; color: var(--muted, #6b6b76); max-width: 260px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }',
    '.ksp-status.error { color: var(--err, #c0243c); }',
    '.ksp-status.ok { color: var(--ok, #1a7f37); }',
    '.ksp-paste { width: 190px; }',
    '.ksp-sheet { position: fixed; inset: 0; background: rgba(20, 20, 30, .35); display: flex; align-items: flex-start; justify-content: center; padding-top: 60px; z-index: 10; }',
    '.ksp-sheet[hidden] { display: none; }',
    '.ksp-box { width: 540px; max-width: calc(100% - 32px); background: #fff; border-radius: 16px; padding: 18px 20px; box-shadow: 0 10px 40px rgba(0,0,0,.25); user-select: text; }',
    '.ksp-box h2 { margin: 0 0 10px; }',
    '.ksp-list { list-style: none; margin: 0 0 12px; padding: 0; }',
    '.ksp-list li { display: flex; align-items: center; gap: 8px; padding: 8px 0; border-bottom: 1px solid var(--line, #e6e6ec); }',
    '.ksp-list li .who { margin-right: auto; }',
    '.ksp-list li small { display: block; color: var(--muted, #6b6b76); }',
    '.ksp-form { display: grid; grid-template-columns: 120px 1fr; gap: 8px 10px; align-items: center; }',
    '.ksp-form label { color: var(--muted, #6b6b76); }',
    '.ksp-actions { display: flex; gap: 8px; justify-content: flex-end; margin-top: 12px; }',
    '.ksp-note { min-height: 20px; margin-top: 8px; white-space: pre-wrap; word-break: break-all; }',
    '.ksp-note.error { color: var(--err, #c0243c); }',
    '.ksp-note.ok { color: var(--ok, #1a7f37); }',
  ].join('\n');
  document.head.appendChild(style);

  // ---- Sign-in panel ----
  var signedIn = null;  // { email, name } once a code came back

  function mountSignIn(root) {
    var start = el('button', { type: 'button', id: 'signin-start', class: 'primary' }, 'Masuk dengan Google');
    var status = el('span', { id: 'signin-status', class: 'ksp-status', role: 'status' });
    var paste = el('input', { id: 'signin-code', class: 'ksp-paste', placeholder: 'Tempel kode masuk', 'aria-label': 'Kode masuk' });
    var submit = el('button', { type: 'button', id: 'signin-submit', class: 'plain' }, 'Kirim kode');
    var cancel = el('button', { type: 'button', id: 'signin-cancel', class: 'plain' }, 'Batal');
    var remember = el('button', { type: 'button', id: 'signin-remember', class: 'plain' }, 'Ingat untuk PIN');
    var signOut = el('button', { type: 'button', id: 'signin-out', class: 'plain' }, 'Keluar');
    [start, status, paste, submit, cancel, remember, signOut].forEach(function (n) { root.appendChild(n); });

    var timer = null;
    var pollSeq = 0;

    // The header may cut the text short: the tooltip has it whole.
    function say(text, kind) {
      status.className = 'ksp-status' + (kind ? ' ' + kind : '');
      status.textContent = text || '';
      status.title = text || '';
    }

    function show(mode, text, kind) {
      start.hidden = mode !== 'out';
      paste.hidden = submit.hidden = cancel.hidden = mode !== 'waiting';
      remember.hidden = signOut.hidden = mode !== 'in';
      say(text, kind);
      root.dataset.state = mode;
    }

    function stopPolling() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pollSeq++;
    }

    function handle(result) {
      timer = null;
      if (result.status === 'waiting') {
        if (root.dataset.state !== 'waiting') show('waiting', 'Lanjutkan masuk di browser…');
        timer = setTimeout(poll, POLL_MS);
      } else if (result.status === 'ready') {
        // A real page now trades result.code and result.verifier for a session; the verifier
        // is a secret and is never shown.
        signedIn = accountFromCode(result.code);
        show('in', 'Masuk sebagai ' + (signedIn.name ? signedIn.name + ' <' + signedIn.email + '>' : signedIn.email), 'ok');
        document.dispatchEvent(new CustomEvent('kelvara-signed-in', { detail: signedIn }));
      } else if (result.status === 'error') {
        show('out', result.message, 'error');
      } else if (root.dataset.state === 'waiting') {
        show('out', '');
      }
    }

    // One poll at a time: the next is scheduled only after the answer came.
    function poll() {
      var seq = ++pollSeq;
      invoke('auth_poll').then(function (result) {
        if (seq === pollSeq) handle(result);
      }, function (error) {
        if (seq !== pollSeq) return;
        timer = null;
        show('out', error, 'error');
      });
    }

    start.addEventListener('click', function () {
      stopPolling();
      start.disabled = true;
      invoke('auth_start').then(function () {
        show('waiting', 'Lanjutkan masuk di browser…');
        paste.value = '';
        poll();
      }, function (error) {
        // The flow still waits when only the browser failed: a pasted code is accepted.
        show('waiting', error, 'error');
        poll();
      }).finally(function () { start.disabled = false; });
    });

    function sendCode() {
      invoke('auth_submit', { input: paste.value }).then(function () {
        say('Kode diterima…');
      }, function (error) {
        say(error, 'error');
      });
    }
    submit.addEventListener('click', sendCode);
    paste.addEventListener('keydown', function (event) { if (event.key === 'Enter') sendCode(); });

    cancel.addEventListener('click', function () {
      stopPolling();
      invoke('auth_cancel').then(function () { show('out', 'Login dibatalkan.'); }, function (error) { show('out', error, 'error'); });
    });

    remember.addEventListener('click', function () {
      if (!signedIn) return;
      remember.disabled = true;
      invoke('pin_save', { account: { email: signedIn.email, name: signedIn.name, picture: null }, deviceSecret: newDeviceSecret() })
        .then(function () {
          show('in', 'Akun diingat untuk masuk dengan PIN.', 'ok');
          document.dispatchEvent(new CustomEvent('kelvara-pin-changed'));
        }, function (error) { show('in', error, 'error'); })
        .finally(function () { remember.disabled = false; });
    });

    signOut.addEventListener('click', function () {
      signedIn = null;
      show('out', '');
    });

    show('out', ipc ? '' : 'Bukan di aplikasi desktop');
    // A sign-in that was already running when the page (re)loaded goes on.
    if (ipc) poll();
  }

  // ---- PIN accounts panel ----
  function mountPin(root) {
    var open = el('button', { type: 'button', id: 'pin-open', class: 'plain' }, 'Akun PIN');
    root.appendChild(open);

    var sheet = el('div', { id: 'pin-panel', class: 'ksp-sheet', hidden: '' });
    var box = el('div', { class: 'ksp-box', role: 'dialog', 'aria-label': 'Akun PIN' });
    box.appendChild(el('h2', {}, 'Akun PIN di komputer ini'));
    var list = el('ul', { id: 'pin-list', class: 'ksp-list' });
    var empty = el('p', { id: 'pin-empty', class: 'ksp-status' }, 'Belum ada akun yang diingat.');
    box.appendChild(list);
    box.appendChild(empty);

    var form = el('div', { class: 'ksp-form' });
    var email = el('input', { id: 'pin-email', type: 'email', value: 'kasir@tokosarirasa.id' });
    var name = el('input', { id: 'pin-name', value: 'Kasir Sari Rasa' });
    var secret = el('input', { id: 'pin-secret', value: newDeviceSecret() });
    var length = el('small', { id: 'pin-secret-length', class: 'ksp-status' });
    [['Email', email], ['Nama', name], ['Rahasia perangkat', secret]].forEach(function (row) {
      form.appendChild(el('label', { for: row[1].id }, row[0]));
      form.appendChild(row[1]);
    });
    form.appendChild(el('span'));
    form.appendChild(length);
    box.appendChild(form);

    var note = el('div', { id: 'pin-note', class: 'ksp-note', role: 'status' });
    var actions = el('div', { class: 'ksp-actions' });
    var fresh = el('button', { type: 'button', id: 'pin-new-secret', class: 'plain' }, 'Rahasia baru');
    var save = el('button', { type: 'button', id: 'pin-save', class: 'primary' }, 'Simpan akun');
    var close = el('button', { type: 'button', id: 'pin-close', class: 'plain' }, 'Tutup');
    [fresh, save, close].forEach(function (b) { actions.appendChild(b); });
    box.appendChild(note);
    box.appendChild(actions);
    sheet.appendChild(box);
    document.body.appendChild(sheet);

    function say(text, kind) {
      note.className = 'ksp-note' + (kind ? ' ' + kind : '');
      note.textContent = text;
    }
    function updateLength() {
      var bytes = new TextEncoder().encode(secret.value).length;
      length.textContent = bytes + ' byte' + (bytes === 43 ? '' : ' (harus 43)');
    }
    secret.addEventListener('input', updateLength);
    updateLength();

    function refresh() {
      return invoke('pin_accounts').then(function (accounts) {
        open.textContent = 'Akun PIN (' + accounts.length + ')';
        list.textContent = '';
        empty.hidden = accounts.length > 0;
        accounts.forEach(function (account, i) {
          var li = el('li', { id: 'pin-account-' + i });
          var who = el('span', { class: 'who' }, account.name || account.email);
          if (account.name) who.appendChild(el('small', {}, account.email));
          var read = el('button', { type: 'button', class: 'plain', 'data-action': 'read' }, 'Baca rahasia');
          var forget = el('button', { type: 'button', class: 'plain', 'data-action': 'forget' }, 'Lupakan');
          read.addEventListener('click', function () {
            invoke('pin_secret', { email: account.email }).then(function (value) {
              // Only a glimpse: the device secret is not for the screen.
              say('Rahasia perangkat ' + account.email + ': ' + value.slice(0, 4) + '…' + value.slice(-4) +
                  ' (' + value.length + ' karakter)', 'ok');
            }, function (error) { say(error, 'error'); });
          });
          forget.addEventListener('click', function () {
            invoke('pin_forget', { email: account.email }).then(function () {
              say('Akun ' + account.email + ' dilupakan.', 'ok');
              refresh();
            }, function (error) { say(error, 'error'); });
          });
          li.appendChild(who);
          li.appendChild(read);
          li.appendChild(forget);
          list.appendChild(li);
        });
      }, function (error) { say(error, 'error'); });
    }

    save.addEventListener('click', function () {
      save.disabled = true;
      invoke('pin_save', { account: { email: email.value, name: name.value || null, picture: null }, deviceSecret: secret.value })
        .then(function () {
          say('Akun ' + email.value + ' disimpan.', 'ok');
          secret.value = newDeviceSecret();
          updateLength();
          return refresh();
        }, function (error) { say(error, 'error'); })
        .finally(function () { save.disabled = false; });
    });
    fresh.addEventListener('click', function () { secret.value = newDeviceSecret(); updateLength(); });
    open.addEventListener('click', function () { say(''); sheet.hidden = false; refresh(); });
    close.addEventListener('click', function () { sheet.hidden = true; });
    sheet.addEventListener('click', function (event) { if (event.target === sheet) sheet.hidden = true; });
    document.addEventListener('kelvara-pin-changed', refresh);
    document.addEventListener('kelvara-signed-in', function (event) {
      email.value = event.detail.email;
      name.value = event.detail.name || '';
    });
    if (ipc) refresh();
  }

  if ($('panel-signin')) mountSignIn($('panel-signin'));
  if ($('panel-pin')) mountPin($('panel-pin'));
})();
