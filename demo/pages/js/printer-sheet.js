// The demo till's printer settings sheet: the stored printer in the header, printers found on
// this computer, the form, and the virtual printer in one click.
(function () {
  'use strict';

  var VIRTUAL_PRINTER = '127.0.0.1:9100';
  var kasir = window.__kasir;
  var invoke = kasir.invoke, status = kasir.status, log = kasir.log;
  var $ = function (id) { return document.getElementById(id); };

  var KIND_NAMES = { network: 'Jaringan', system: 'Antrean cetak', serial: 'Port serial' };
  var TARGET_LABELS = { network: 'Alamat', system: 'Nama antrean', serial: 'Perangkat' };
  var TARGET_HINTS = { network: '192.168.1.50:9100', system: 'nama antrean cetak', serial: '/dev/ttyUSB0' };

  function describeConfig(c) {
    var parts = [(KIND_NAMES[c.kind] || c.kind) + ' ' + c.target, c.paperMm + ' mm', c.copies + ' salinan'];
    if (c.cut) parts.push('potong kertas');
    if (c.openDrawer) parts.push('buka laci');
    if (c.autoPrint) parts.push('cetak otomatis');
    if (c.kind === 'serial') parts.push(c.baud == null ? 'kecepatan bawaan' : c.baud + ' baud');
    return parts.join(' · ');
  }

  function printerMessage(kind, text) {
    var box = $('printer-status');
    box.className = kind;
    box.textContent = text;
  }

  function showKind() {
    var kind = $('printer-kind').value;
    $('printer-target-label').textContent = TARGET_LABELS[kind];
    $('printer-target').placeholder = TARGET_HINTS[kind];
    $('printer-baud').disabled = kind !== 'serial';
  }

  function fillForm(c) {
    $('printer-kind').value = c.kind;
    $('printer-target').value = c.target;
    $('printer-paper').value = String(c.paperMm === 58 ? 58 : 80);
    $('printer-copies').value = String(c.copies);
    $('printer-cut').checked = !!c.cut;
    $('printer-open-drawer').checked = !!c.openDrawer;
    $('printer-auto').checked = !!c.autoPrint;
    $('printer-baud').value = c.baud == null ? '' : String(c.baud);
    showKind();
  }

  // Reads the form as the settings record; numbers the form cannot hold are left for the
  // desktop program to refuse, so the cashier sees its own message.
  function formConfig() {
    var baud = $('printer-baud').value.trim();
    return {
      kind: $('printer-kind').value,
      target: $('printer-target').value,
      paperMm: Number($('printer-paper').value),
      copies: Number($('printer-copies').value),
      cut: $('printer-cut').checked,
      openDrawer: $('printer-open-drawer').checked,
      autoPrint: $('printer-auto').checked,
      // Digits become a number; anything else is sent as typed, for the program to refuse.
      baud: baud === '' || $('printer-kind').value !== 'serial' ? null : (/^[0-9]+$/.test(baud) ? Number(baud) : baud),
    };
  }

  function loadStored() {
    return invoke('printer_config_get').then(function (c) {
      $('printer-stored').textContent = c ? 'Tersimpan: ' + describeConfig(c) : 'Belum ada printer tersimpan.';
      $('printer-summary').textContent = c ? 'Printer: ' + c.target + ' (' + c.paperMm + ' mm)' : 'Printer belum diatur';
      $('printer-summary').title = $('printer-summary').textContent;  // the header may cut it short
      $('printer-open').className = c ? 'plain' : 'primary';
      if (c) fillForm(c);
      return c;
    }, function (error) {
      $('printer-stored').textContent = error;
      return null;
    });
  }

  function findPrinters() {
    var select = $('printer-found');
    printerMessage('busy', 'Mencari printer…');
    return invoke('printer_list').then(function (list) {
      select.textContent = '';
      var none = document.createElement('option');
      none.value = '';
      none.textContent = '— pilih —';
      select.appendChild(none);
      function group(label, kind, names) {
        if (!names.length) return;
        var g = document.createElement('optgroup');
        g.label = label;
        names.forEach(function (name) {
          var o = document.createElement('option');
          o.value = kind + '\n' + name;
          o.textContent = name;
          g.appendChild(o);
        });
        select.appendChild(g);
      }
      group('Antrean cetak', 'system', list.system || []);
      group('Port serial', 'serial', list.serial || []);
      var found = (list.system || []).length + (list.serial || []).length;
      printerMessage('', found ? found + ' printer ditemukan.' :
        'Tidak ada antrean cetak atau port serial. Isi alamat printer jaringan, atau pakai printer virtual.');
    }, function (error) { printerMessage('error', error); });
  }

  function openPrinterPanel() {
    $('printer-panel').hidden = false;
    printerMessage('', '');
    loadStored();
    findPrinters();
  }

  function bindPrinterPanel() {
    $('printer-open').addEventListener('click', openPrinterPanel);
    $('printer-close').addEventListener('click', function () { $('printer-panel').hidden = true; });
    $('printer-panel').addEventListener('click', function (event) {
      if (event.target === $('printer-panel')) $('printer-panel').hidden = true;
    });
    $('printer-refresh').addEventListener('click', findPrinters);
    $('printer-kind').addEventListener('change', showKind);
    $('printer-found').addEventListener('change', function () {
      var value = $('printer-found').value;
      if (!value) return;
      var cut = value.indexOf('\n');
      $('printer-kind').value = value.slice(0, cut);
      $('printer-target').value = value.slice(cut + 1);
      showKind();
    });
    $('printer-virtual').addEventListener('click', function () {
      $('printer-kind').value = 'network';
      $('printer-target').value = VIRTUAL_PRINTER;
      showKind();
      printerMessage('', 'Printer virtual ' + VIRTUAL_PRINTER + ' diisi. Tekan Simpan.');
    });
    $('printer-save').addEventListener('click', function () {
      invoke('printer_config_set', { config: formConfig() }).then(function () {
        printerMessage('ok', 'Setelan printer disimpan.');
        log('Setelan printer disimpan');
        $('printer-panel').hidden = true;
        status('ok', 'Setelan printer disimpan.');
        return loadStored();
      }, function (error) { printerMessage('error', error); });
    });
    $('printer-clear').addEventListener('click', function () {
      invoke('printer_config_set', { config: null }).then(function () {
        printerMessage('ok', 'Setelan printer dihapus.');
        return loadStored();
      }, function (error) { printerMessage('error', error); });
    });
  }

  bindPrinterPanel();
  showKind();
  loadStored();
})();
