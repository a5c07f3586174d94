// The demo till's printer settings sheet: the receipt printer (its settings, its backup and a test
// page), printers found on this computer and its network, the virtual printer in one click, and
// the shop's other printers by role (a kitchen's, a bar's, a spare), each with a backup and a
// test page. Every refusal of the program is shown as its text, unchanged.
(function () {
  'use strict';

  var VIRTUAL_PRINTER = '127.0.0.1:9100';
  var RECEIPT = 'receipt';
  var kasir = window.__kasir;
  var invoke = kasir.invoke, status = kasir.status, log = kasir.log;
  var $ = function (id) { return document.getElementById(id); };

  var KIND_NAMES = { network: 'Jaringan', system: 'Antrean cetak', serial: 'Port serial' };
  var TARGET_LABELS = { network: 'Alamat', system: 'Nama antrean', serial: 'Perangkat' };
  var TARGET_HINTS = { network: '192.168.1.50:9100', system: 'nama antrean cetak', serial: '/dev/ttyUSB0' };
  var HOW_WORDS = { 'dns-sd': 'mengumumkan diri di jaringan', 'print-queue': 'antrean cetak',
                    'status-reply': 'menjawab di port serial' };

  var roles = [];       // printer_roles' answer: the receipt printer first
  var listed = null;    // printer_list's answer, once asked
  var editing = null;   // the role the role form changes; '' for a new one

  function describeConfig(c) {
    var parts = [(KIND_NAMES[c.kind] || c.kind) + ' ' + c.target, c.paperMm + ' mm', c.copies + ' salinan'];
    if (c.cut) parts.push('potong kertas');
    if (c.openDrawer) parts.push('buka laci');
    if (c.autoPrint) parts.push('cetak otomatis');
    if (c.kind === 'serial') parts.push(c.baud == null ? 'kecepatan bawaan' : c.baud + ' baud');
    return parts.join(' · ');
  }

  var messages = 0;  // the sheet's messages so far: a search that ends late does not cover a newer one
  function printerMessage(kind, text) {
    messages += 1;
    var box = $('printer-status');
    box.className = kind;
    box.textContent = text;
  }

  function showKind(prefix) {
    var kind = $(prefix + '-kind').value;
    $(prefix + '-target-label').textContent = TARGET_LABELS[kind];
    $(prefix + '-target').placeholder = TARGET_HINTS[kind];
    if (prefix === 'printer') $('printer-baud').disabled = kind !== 'serial';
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
    showKind('printer');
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

  function role(name) {
    return roles.find(function (r) { return r.printer === name; }) || null;
  }

  // The roles another printer may fall back on: every stored one but itself.
  function fillBackups(select, self, current) {
    select.textContent = '';
    var none = document.createElement('option');
    none.value = '';
    none.textContent = '— tidak ada —';
    select.appendChild(none);
    roles.forEach(function (r) {
      if (r.printer === self || !r.config) return;
      var o = document.createElement('option');
      o.value = r.printer;
      o.textContent = r.printer === RECEIPT ? 'receipt (printer struk)' : r.printer + ' (' + r.config.target + ')';
      select.appendChild(o);
    });
    select.value = current || '';
    if (select.value !== (current || '')) {
      // A backup stored earlier that is no printer any more: shown, so that saving says so.
      var gone = document.createElement('option');
      gone.value = current;
      gone.textContent = current;
      select.appendChild(gone);
      select.value = current;
    }
  }

  function testPage(args, name) {
    printerMessage('busy', 'Mencetak halaman tes di ' + name + '…');
    return invoke('print_test_page', args).then(function (reply) {
      var text = typeof reply === 'string' && reply ? reply : 'Halaman tes dicetak di ' + name + '.';
      printerMessage('ok', text);
      log(text);
    }, function (error) { printerMessage('error', error); });
  }

  function renderRoles() {
    var list = $('roles');
    list.textContent = '';
    var named = roles.filter(function (r) { return r.printer !== RECEIPT && r.config; });
    $('roles-empty').hidden = named.length > 0;
    named.forEach(function (r) {
      var item = document.createElement('li');
      item.dataset.role = r.printer;
      var what = document.createElement('div');
      what.className = 'what';
      var name = document.createElement('b');
      name.textContent = r.printer;
      var detail = document.createElement('span');
      detail.textContent = describeConfig(r.config) + (r.backup ? ' · cadangan: ' + r.backup : '');
      detail.title = detail.textContent;
      what.appendChild(name);
      what.appendChild(detail);
      item.appendChild(what);
      [['Tes cetak', 'role-test-', function () { testPage({ printer: r.printer }, 'printer ' + r.printer); }],
       ['Ubah', 'role-edit-', function () { openRoleForm(r.printer); }],
       ['Hapus', 'role-remove-', function () { removeRole(r.printer); }]].forEach(function (b) {
        var button = document.createElement('button');
        button.type = 'button';
        button.className = 'plain';
        button.id = b[1] + r.printer;
        button.textContent = b[0];
        button.addEventListener('click', b[2]);
        item.appendChild(button);
      });
      list.appendChild(item);
    });
  }

  function loadRoles() {
    return invoke('printer_roles').then(function (list) {
      roles = Array.isArray(list) ? list : [];
    }, function (error) {
      roles = [];
      printerMessage('error', error);
    }).then(function () {
      var receipt = role(RECEIPT);
      fillBackups($('printer-backup'), RECEIPT, receipt && receipt.backup);
      renderRoles();
    });
  }

  function loadStored() {
    loadRoles();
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

  // The printers found (printer_list's "found": those that answered or announced themselves), then
  // every print queue and serial port of the computer, as choices for either form.
  function fillFound(select) {
    select.textContent = '';
    var none = document.createElement('option');
    none.value = '';
    none.textContent = '— pilih —';
    select.appendChild(none);
    if (!listed) return;
    function option(parent, kind, target, text, usable) {
      var o = document.createElement('option');
      o.value = usable ? kind + '\n' + target : '';
      o.disabled = !usable;
      o.textContent = text;
      parent.appendChild(o);
    }
    function group(label, fill) {
      var g = document.createElement('optgroup');
      g.label = label;
      fill(g);
      if (g.children.length) select.appendChild(g);
    }
    group('Ditemukan', function (g) {
      (listed.found || []).forEach(function (f) {
        var how = HOW_WORDS[f.how] || f.how;
        if (f.kind === 'ipp') {
          // Printed to through a print queue made for its address, not directly.
          option(g, '', '', f.name + ' — IPP, buat antrean cetak untuknya dulu (' + f.address + ')', false);
        } else {
          option(g, f.kind, f.address, (f.name !== f.address ? f.name + ' — ' + f.address : f.address) + ' (' + how + ')',
                 !!KIND_NAMES[f.kind]);
        }
      });
    });
    group('Antrean cetak', function (g) {
      (listed.system || []).forEach(function (name) { option(g, 'system', name, name, true); });
    });
    group('Port serial', function (g) {
      (listed.serial || []).forEach(function (name) { option(g, 'serial', name, name, true); });
    });
  }

  function findPrinters() {
    printerMessage('busy', 'Mencari printer…');
    var asked = messages;
    var say = function (kind, text) { if (messages === asked) printerMessage(kind, text); };
    return invoke('printer_list').then(function (list) {
      listed = list || {};
      fillFound($('printer-found'));
      fillFound($('role-found'));
      var found = (listed.found || []).length;
      var ports = (listed.system || []).length + (listed.serial || []).length;
      say('', found ? found + ' printer ditemukan.' : ports ?
        'Tidak ada printer yang menjawab; antrean cetak dan port serial komputer ini ada di daftar.' :
        'Tidak ada antrean cetak atau port serial. Isi alamat printer jaringan, atau pakai printer virtual.');
    }, function (error) { say('error', error); });
  }

  function takeFound(prefix) {
    var value = $(prefix + '-found').value;
    if (!value) return;
    var cut = value.indexOf('\n');
    $(prefix + '-kind').value = value.slice(0, cut);
    $(prefix + '-target').value = value.slice(cut + 1);
    showKind(prefix);
  }

  function openPrinterPanel() {
    $('printer-panel').hidden = false;
    $('role-form').hidden = true;
    printerMessage('', '');
    loadStored();
    findPrinters();
  }

  // ---- The other printers ----
  function openRoleForm(name) {
    var r = name ? role(name) : null;
    var c = r && r.config;
    editing = name || '';
    $('role-name').value = name || '';
    $('role-name').disabled = !!name;  // a new name is a new printer
    $('role-kind').value = c ? c.kind : 'network';
    $('role-target').value = c ? c.target : '';
    $('role-paper').value = String(c && c.paperMm === 58 ? 58 : 80);
    $('role-found').value = '';
    fillBackups($('role-backup'), name || null, r && r.backup);
    showKind('role');
    $('role-form').hidden = false;
    $((name ? 'role-target' : 'role-name')).focus();
  }

  function saveRole() {
    var name = editing ? editing : $('role-name').value.trim();
    var before = editing ? role(editing) : null;
    // The settings the form does not show are kept as they were; a new printer prints one copy
    // and cuts, without the drawer.
    var config = Object.assign({ copies: 1, cut: true, openDrawer: false, autoPrint: false, baud: null },
                               before && before.config, {
      kind: $('role-kind').value,
      target: $('role-target').value,
      paperMm: Number($('role-paper').value),
    });
    if (config.kind !== 'serial') config.baud = null;
    var backup = $('role-backup').value || null;
    invoke('printer_role_set', { printer: name, config: config, backup: backup }).then(function () {
      $('role-form').hidden = true;
      printerMessage('ok', 'Printer ' + name + ' disimpan.');
      log('Printer ' + name + ' disimpan');
      return loadRoles();
    }, function (error) { printerMessage('error', error); });
  }

  function removeRole(name) {
    invoke('printer_role_set', { printer: name, config: null, backup: null }).then(function () {
      if (editing === name) $('role-form').hidden = true;
      printerMessage('ok', 'Printer ' + name + ' dihapus.');
      log('Printer ' + name + ' dihapus');
      return loadRoles();
    }, function (error) { printerMessage('error', error); });
  }

  function bindPrinterPanel() {
    $('printer-open').addEventListener('click', openPrinterPanel);
    $('printer-close').addEventListener('click', function () { $('printer-panel').hidden = true; });
    $('printer-panel').addEventListener('click', function (event) {
      if (event.target === $('printer-panel')) $('printer-panel').hidden = true;
    });
    $('printer-refresh').addEventListener('click', findPrinters);
    $('printer-kind').addEventListener('change', function () { showKind('printer'); });
    $('role-kind').addEventListener('change', function () { showKind('role'); });
    $('printer-found').addEventListener('change', function () { takeFound('printer'); });
    $('role-found').addEventListener('change', function () { takeFound('role'); });
    $('printer-virtual').addEventListener('click', function () {
      $('printer-kind').value = 'network';
      $('printer-target').value = VIRTUAL_PRINTER;
      showKind('printer');
      printerMessage('', 'Printer virtual ' + VIRTUAL_PRINTER + ' diisi. Tekan Simpan.');
    });
    // The receipt printer's settings and its backup, stored together.
    $('printer-save').addEventListener('click', function () {
      invoke('printer_role_set', { printer: RECEIPT, config: formConfig(), backup: $('printer-backup').value || null })
        .then(function () {
          printerMessage('ok', 'Setelan printer disimpan.');
          log('Setelan printer disimpan');
          $('printer-panel').hidden = true;
          status('ok', 'Setelan printer disimpan.');
          return loadStored();
        }, function (error) { printerMessage('error', error); });
    });
    $('printer-clear').addEventListener('click', function () {
      invoke('printer_role_set', { printer: RECEIPT, config: null, backup: null }).then(function () {
        printerMessage('ok', 'Setelan printer dihapus.');
        return loadStored();
      }, function (error) { printerMessage('error', error); });
    });
    // The page as the form stands, so that a printer can be tried before it is saved.
    $('printer-test').addEventListener('click', function () {
      testPage({ config: formConfig() }, 'printer struk');
    });
    $('role-add').addEventListener('click', function () { openRoleForm(null); });
    $('role-cancel').addEventListener('click', function () { $('role-form').hidden = true; });
    $('role-save').addEventListener('click', saveRole);
  }

  bindPrinterPanel();
  showKind('printer');
  loadStored();
})();
