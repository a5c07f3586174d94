// The printer badge in the till's header: what the receipt printer says about itself, asked every
// few seconds while the till is idle and never while a receipt or the drawer pulse is on its way.
// After the printer refused a receipt, "Cetak ulang" waits until the printer is ready again and is
// then offered to the cashier.
(function () {
  'use strict';

  var POLL_MS = 5000;
  var SOON_MS = 800;
  // A drawer standing open is looked at every second, so that the badge says in time that it
  // was left open and stops saying so soon after it is closed.
  var DRAWER_POLL_MS = 1000;
  // How long the drawer may stand open before the badge says so. Tests shorten it with
  // ?drawerOpenLimitMs=N or the storage key below.
  var DRAWER_OPEN_LIMIT_MS = 60000;
  var DRAWER_LIMIT_KEY = 'kasir-drawer-open-limit-ms';
  // States in which the printer takes no receipt.
  var STOPPED = { paper_out: true, cover_open: true, offline: true, error: true };

  var ipc = window.__KELVARA_IPC__;
  var badge = document.getElementById('printer-badge');
  var again = document.getElementById('print-again');
  if (!ipc || !badge || !again) return;

  var jobs = 0;          // receipts and drawer pulses on their way
  var asking = false;    // a status question is out
  var timer = null;
  var refusedSale = null;  // the sale whose receipt the printer refused, until it is offered again
  var drawerOpenSince = null;  // when the printer first said that its drawer stands open

  function drawerLimit() {
    var given = new URLSearchParams(location.search).get('drawerOpenLimitMs');
    if (given === null) { try { given = localStorage.getItem(DRAWER_LIMIT_KEY); } catch (e) { given = null; } }
    var ms = Number(given);
    return given !== null && given !== '' && isFinite(ms) && ms > 0 ? ms : DRAWER_OPEN_LIMIT_MS;
  }

  function limitWords(ms) {
    return ms % 60000 === 0 ? ms / 60000 + ' menit' : Math.max(1, Math.round(ms / 1000)) + ' detik';
  }

  // The drawer's words for the badge, or ''. Only "closed" ends an open drawer: a printer that
  // cannot say for a moment (busy with a job) has not seen it closed.
  function drawerWords(status) {
    if (status.drawer === 'closed') drawerOpenSince = null;
    if (status.drawer !== 'open') return '';
    if (drawerOpenSince === null) drawerOpenSince = Date.now();
    var limit = drawerLimit();
    return Date.now() - drawerOpenSince >= limit ? 'Laci terbuka lebih dari ' + limitWords(limit) : '';
  }

  function schedule(ms) {
    clearTimeout(timer);
    timer = setTimeout(ask, ms);
  }

  // The badge says what the program says (its `detail`), in the words a refused receipt uses too;
  // the state only colours it. A long text is cut short on screen and whole in the tooltip.
  // A drawer left open is said instead of a printer that is fine, beside one that is not.
  function show(status) {
    var text = String(status.detail || status.state);
    var drawer = drawerWords(status);
    if (drawer) text = STOPPED[status.state] ? text + ' · ' + drawer : drawer;
    badge.hidden = false;
    badge.dataset.state = status.state;
    badge.dataset.drawer = drawer ? 'open-long' : '';
    badge.textContent = text;
    badge.title = text + (status.drawer === 'open' && !drawer ? ' · laci terbuka' : '');
  }

  function hide() {
    badge.hidden = true;
    badge.dataset.state = '';
    badge.dataset.drawer = '';
    drawerOpenSince = null;
  }

  // Once the printer that refused a receipt is ready again, "Cetak ulang" is the next step.
  function offerAgain(status) {
    if (!refusedSale) return;
    if (status.state === 'unknown') return release();  // a printer that says nothing
    if (STOPPED[status.state]) {
      again.disabled = true;
      again.title = 'Menunggu printer siap: ' + status.detail;
      return;
    }
    var number = refusedSale.number || '';
    release();
    again.classList.add('offer');
    window.__kasir.status('offer', 'Printer siap lagi. Tekan Cetak ulang untuk mencetak struk ' + number + '.');
  }

  // "Cetak ulang" as it always is: the cashier decides.
  function release() {
    refusedSale = null;
    again.disabled = false;
    again.title = '';
  }

  function ask() {
    if (jobs > 0 || asking) return;
    if (document.hidden) return schedule(POLL_MS);
    asking = true;
    ipc.invoke('printer_status', {}).then(function (status) {
      if (jobs > 0) return;  // a job started meanwhile: its outcome says more
      show(status);
      offerAgain(status);
    }, function () {
      hide();  // no printer set up: the header already says so
      if (refusedSale) release();
    }).finally(function () {
      asking = false;
      if (jobs === 0) schedule(refusedSale ? SOON_MS * 2 : drawerOpenSince !== null ? DRAWER_POLL_MS : POLL_MS);
    });
  }

  document.addEventListener('kasir-printer', function (event) {
    var detail = event.detail;
    if (detail.phase === 'start') {
      jobs += 1;
      clearTimeout(timer);
      again.classList.remove('offer');
      if (detail.kind === 'print') refusedSale = null;
      return;
    }
    jobs = Math.max(0, jobs - 1);
    if (detail.kind === 'print' && !detail.ok) {
      // Held back until the printer says why: a stopped printer would refuse it again.
      refusedSale = window.__kasir.lastSale() || {};
      again.disabled = true;
    }
    if (jobs === 0) schedule(refusedSale ? 0 : SOON_MS);
  });

  ask();
})();
