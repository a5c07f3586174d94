// The till's last receipts as the desktop program's print journal has them, above Riwayat: when
// each went to the printer, its sale number and how it went. The journal outlives a reload, a
// crash of the page and a restart of the program, so a receipt cut off mid-job (the program went
// away while sending it) is still known here: it is marked "mungkin belum tercetak" and
// "Cetak ulang" sends the same bytes again to the printer it was meant for. A receipt still on its
// way (the page came back while the program was sending it) reads "sedang dicetak" until it ends.
(function () {
  'use strict';

  var SHOWN = 5;
  // "sending" is a job the program is still sending (one whose program went away reads "unknown"
  // at the next start): it is followed, not offered again, or a page that came back while its
  // receipt was printing would invite a second one.
  var STATE_TEXT = { printed: 'dicetak', failed: 'gagal', unknown: 'mungkin belum tercetak', sending: 'sedang dicetak' };
  var FOLLOW_MS = 1000;

  var list = document.getElementById('journal');
  var kasir = window.__kasir;
  if (!list || !kasir || !window.__KELVARA_IPC__) return;

  var loads = 0;  // only the newest answer is shown
  var resending = false;
  var follow = 0;  // the timer that looks again while a job is being sent

  function two(n) { return (n < 10 ? '0' : '') + n; }
  // The time of day; the date too when it was not today.
  function when(ms) {
    var d = new Date(ms);
    var time = two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
    return d.toDateString() === new Date().toDateString() ? time : two(d.getDate()) + '/' + two(d.getMonth() + 1) + ' ' + time;
  }
  function name(entry) { return entry.label || 'tanpa nomor'; }

  function load() {
    var seq = ++loads;
    kasir.invoke('print_journal').then(function (entries) {
      if (seq === loads) show(Array.isArray(entries) ? entries : []);
    }, function () {
      if (seq === loads) show([]);  // no journal to show: the till works as before
    });
  }

  function show(entries) {
    entries = entries.filter(function (e) {
      return e && typeof e.id === 'string' && e.kind === 'receipt' && Number.isFinite(e.time) && STATE_TEXT[e.state];
    });
    // A receipt printed again since needs nothing more from the cashier.
    var resent = {};
    entries.forEach(function (e) { if (e.state === 'printed' && typeof e.resendOf === 'string') resent[e.resendOf] = true; });
    clearTimeout(follow);
    if (entries.some(function (e) { return e.state === 'sending'; })) follow = setTimeout(load, FOLLOW_MS);
    list.textContent = '';
    entries.slice(0, SHOWN).forEach(function (entry) {
      var item = document.createElement('li');
      var text = document.createElement('span');
      item.dataset.id = entry.id;
      item.dataset.state = entry.state;
      item.appendChild(text);
      var doubt = entry.state === 'unknown' && !resent[entry.id];
      if (doubt) {
        item.className = 'doubt';
        text.textContent = when(entry.time) + '  Struk ' + name(entry) + ' mungkin belum tercetak';
        var again = document.createElement('button');
        again.type = 'button';
        again.className = 'plain';
        again.id = 'journal-resend-' + entry.id;
        again.textContent = 'Cetak ulang';
        again.disabled = resending;
        again.addEventListener('click', function () { resend(entry); });
        item.appendChild(again);
      } else {
        text.textContent = when(entry.time) + '  ' + name(entry) + '  ' + STATE_TEXT[entry.state] +
          (resent[entry.id] ? ', sudah dicetak ulang' : '');
      }
      // What the cashier read when it went wrong, whole.
      text.title = entry.message ? text.textContent + ' — ' + entry.message : text.textContent;
      list.appendChild(item);
    });
    list.hidden = list.children.length === 0;
  }

  // The same bytes again, to the printer the receipt was meant for; announced like every job, so
  // that the printer badge waits for it.
  function resend(entry) {
    var announce = function (detail) { document.dispatchEvent(new CustomEvent('kasir-printer', { detail: detail })); };
    resending = true;
    Array.prototype.forEach.call(list.querySelectorAll('button'), function (b) { b.disabled = true; });
    kasir.status('busy', 'Mencetak ulang struk ' + name(entry) + '…');
    announce({ kind: 'resend', phase: 'start' });
    kasir.invoke('print_journal_resend', { id: entry.id }).then(function () {
      kasir.status('ok', 'Struk ' + name(entry) + ' dicetak ulang.');
      kasir.log('Struk ' + name(entry) + ' dicetak ulang');
      return true;
    }, function (error) {
      kasir.status('error', error);
      kasir.log(error, true);
      return false;
    }).then(function (ok) {
      resending = false;
      announce({ kind: 'resend', phase: 'end', ok: ok });
    });
  }

  // Every job that ends changes the journal.
  document.addEventListener('kasir-printer', function (event) {
    if (event.detail && event.detail.phase === 'end') load();
  });
  load();
})();
