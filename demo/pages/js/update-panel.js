// The demo till's update panel, mounted into #panel-update: "Periksa pembaruan" calls update_check
// and tells the cashier in one short sentence what the status it resolves with means (never the
// status object itself). The program shows its own dialogs meanwhile (up to date, a newer version,
// a failed installation); the call resolves when the cashier has answered them, and never when the
// program restarts into the new version.
(function () {
  'use strict';

  var ipc = window.__KELVARA_IPC__;
  var root = document.getElementById('panel-update');
  if (!root) return;

  // What the page tells the cashier for each status (the program's own message is Indonesian).
  function describe(status) {
    switch (status && status.status) {
      case 'latest': return 'Sudah versi terbaru.';
      case 'postponed': return 'Versi ' + status.version + ' tersedia; dipasang nanti.';
      case 'busy': return 'Pemeriksaan pembaruan lain sedang berjalan.';
      case 'error': return 'Pembaruan gagal: ' + status.message;
      default: return 'Jawaban tidak dikenal.';
    }
  }

  var style = document.createElement('style');
  style.textContent = [
    '.kup-status { font-size: 13px; color: var(--muted, #6b6b76); max-width: 300px; }',
    '.kup-status.error { color: var(--err, #c0243c); }',
    '.kup-status.ok { color: var(--ok, #1a7f37); }',
  ].join('\n');
  document.head.appendChild(style);

  var button = document.createElement('button');
  button.type = 'button';
  button.className = 'plain';
  button.id = 'update-check';
  button.textContent = 'Periksa pembaruan';
  var status = document.createElement('div');
  status.className = 'kup-status';
  status.id = 'update-status';
  status.setAttribute('aria-live', 'polite');
  root.appendChild(button);
  root.appendChild(status);

  // One line; the header cuts a long one short, and the tooltip has it whole.
  function show(text, kind) {
    status.className = 'kup-status' + (kind ? ' ' + kind : '');
    status.textContent = text;
    status.title = text;
  }

  button.addEventListener('click', function () {
    if (!ipc) {
      show('Halaman ini tidak dibuka di aplikasi desktop Kelvara POS.', 'error');
      return;
    }
    button.disabled = true;
    show('Memeriksa pembaruan…');
    ipc.invoke('update_check', {}).then(function (result) {
      var kind = result && result.status === 'error' ? 'error' : result && result.status === 'latest' ? 'ok' : '';
      show(describe(result), kind);
    }, function (error) {
      // Update problems come as a status; a rejection is the bridge's own (access, a missing command).
      show(String(error), 'error');
    }).then(function () {
      button.disabled = false;
    });
  });
})();
