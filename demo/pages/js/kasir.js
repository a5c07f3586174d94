// The demo till: products, cart, payment, the receipt drawn on a canvas at the printer's own dot
// width and sent to the desktop program as a PNG, and the cash drawer. The printer settings sheet
// (printer-sheet.js) and the printer badge (printer-badge.js) are scripts of their own.
// Every rejection of a desktop command is shown to the cashier as its text, unchanged.
(function () {
  'use strict';

  var SHOP = {
    name: 'Toko Sari Rasa',
    lines: ['Jl. Melati No. 12, Bandung', 'Telp. 022-555-0123'],
    thanks: 'Terima kasih atas kunjungan Anda!',
    note: 'Simpan struk ini sebagai bukti pembayaran.',
  };
  // Food is cooked to order: a paid sale's food goes to the kitchen on a ticket of its own.
  var PRODUCTS = [
    { sku: 'kopi-susu', name: 'Kopi Susu', price: 18000 },
    { sku: 'americano', name: 'Americano', price: 22000 },
    { sku: 'teh-tarik', name: 'Teh Tarik', price: 15000 },
    { sku: 'es-teh', name: 'Es Teh Manis', price: 8000 },
    { sku: 'air-mineral', name: 'Air Mineral', price: 5000 },
    { sku: 'nasi-goreng', name: 'Nasi Goreng', price: 28000, food: true },
    { sku: 'mie-goreng', name: 'Mie Goreng', price: 25000, food: true },
    { sku: 'roti-bakar', name: 'Roti Bakar Cokelat', price: 20000, food: true },
    { sku: 'pisang-goreng', name: 'Pisang Goreng', price: 12000, food: true },
    { sku: 'donat', name: 'Donat Gula', price: 7000, food: true },
  ];
  // The printer head's width in dots: 80 mm paper prints 576 dots, 58 mm paper 384.
  var DOTS = { 80: 576, 58: 384 };
  var MAX_QTY = 999;

  var ipc = window.__KELVARA_IPC__;
  var $ = function (id) { return document.getElementById(id); };
  var cart = new Map();  // sku -> quantity, in the order first added
  var saleNumber = 0;
  // The open sale (cart and amount paid) outlives a reload of the page (F5, or the desktop program
  // bringing the till back after the server was out of reach) and a restart of the program (its
  // update dialog promises "keranjang tetap tersimpan"). Kept on this computer, for this origin.
  var OPEN_SALE_KEY = 'kasir-open-sale';
  // Riwayat and the last receipt outlive them as well, so that a receipt the printer refused before
  // the reload can still be printed again. Both are bounded: the last HISTORY_LIMIT lines of
  // Riwayat, and the last sale as its record (a few hundred bytes), from which the receipt is drawn
  // again dot for dot, rather than its picture (hundreds of kilobytes).
  var HISTORY_KEY = 'kasir-history';
  var LAST_SALE_KEY = 'kasir-last-sale';
  var HISTORY_LIMIT = 60;

  // Stored for this origin on this computer. A full or switched-off storage only means that the
  // next load forgets, never a till that stops; what was stored before under the key goes too, so
  // that an older receipt is never taken for the last one.
  function store(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
      return true;
    } catch (e) {
      try { localStorage.removeItem(key); } catch (e2) { /* storage off */ }
      return false;
    }
  }
  function stored(key) {
    try { return JSON.parse(localStorage.getItem(key) || 'null'); } catch (e) { return null; }
  }

  // ---- Money ----
  function rupiah(n) {
    var digits = String(Math.abs(Math.round(n)));
    var grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, '.');
    return (n < 0 ? '-' : '') + 'Rp ' + grouped;
  }
  function plain(n) { return rupiah(n).slice(3); }
  function product(sku) { return PRODUCTS.find(function (p) { return p.sku === sku; }); }
  function total() {
    var sum = 0;
    cart.forEach(function (qty, sku) { sum += qty * product(sku).price; });
    return sum;
  }
  // "50.000", "50000" and "Rp 50.000" all mean fifty thousand; empty means the exact amount.
  function paidAmount() {
    var text = $('paid').value.replace(/[^0-9]/g, '');
    return text === '' ? total() : Number(text);
  }

  // ---- Commands ----
  function invoke(command, args) {
    if (!ipc) return Promise.reject('Halaman ini tidak dibuka di aplikasi desktop Kelvara POS.');
    return ipc.invoke(command, args || {}).catch(function (error) { throw String(error); });
  }

  // ---- Messages ----
  var seq = 0;
  function status(kind, text) {
    var box = $('status');
    box.className = kind;
    box.textContent = text;
    box.dataset.state = kind;
    if (kind !== 'busy') box.dataset.seq = String(++seq);
  }
  var history = [];  // Riwayat's lines, oldest first: { at: 'HH:MM:SS', text, error }
  function showLine(line) {
    var item = document.createElement('li');
    if (line.error) item.className = 'error';
    item.textContent = line.at + '  ' + line.text;
    $('log').insertBefore(item, $('log').firstChild);
    while ($('log').children.length > HISTORY_LIMIT) $('log').removeChild($('log').lastChild);
  }
  // A line of Riwayat; `passing` lines (this page's own connection) are not kept for the next load.
  function log(text, isError, passing) {
    var line = { at: clock(new Date()).slice(11), text: String(text), error: !!isError };
    showLine(line);
    if (passing) return;
    history.push(line);
    if (history.length > HISTORY_LIMIT) history.splice(0, history.length - HISTORY_LIMIT);
    store(HISTORY_KEY, history);
  }
  function restoreHistory() {
    var lines = stored(HISTORY_KEY);
    if (!Array.isArray(lines)) return;
    lines.slice(-HISTORY_LIMIT).forEach(function (line) {
      if (line && typeof line.at === 'string' && typeof line.text === 'string') {
        history.push({ at: line.at.slice(0, 8), text: line.text.slice(0, 2000), error: line.error === true });
      }
    });
    history.forEach(showLine);
  }
  function two(n) { return (n < 10 ? '0' : '') + n; }
  function clock(d) {
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // ---- Products and cart ----
  function buildProducts() {
    var grid = $('products');
    PRODUCTS.forEach(function (p) {
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'product';
      button.id = 'product-' + p.sku;
      button.dataset.sku = p.sku;
      button.innerHTML = '<span class="badge"></span><span class="name"></span><span class="price"></span>';
      button.querySelector('.name').textContent = p.name;
      button.querySelector('.price').textContent = rupiah(p.price);
      button.addEventListener('click', function () { add(p.sku, 1); });
      grid.appendChild(button);
    });
  }

  function add(sku, delta) {
    var qty = Math.min(MAX_QTY, (cart.get(sku) || 0) + delta);
    if (qty <= 0) cart.delete(sku); else cart.set(sku, qty);
    renderCart();
  }

  function renderCart() {
    var list = $('cart');
    list.textContent = '';
    var items = 0;
    cart.forEach(function (qty, sku) {
      var p = product(sku);
      items += qty;
      var li = document.createElement('li');
      li.id = 'cart-line-' + sku;
      li.innerHTML = '<span class="name"></span><span class="qty"><button type="button" aria-label="kurangi">−</button>' +
        '<span></span><button type="button" aria-label="tambah">+</button></span><span class="sub"></span><span class="each"></span>';
      li.querySelector('.name').textContent = p.name;
      li.querySelector('.each').textContent = qty + ' × ' + rupiah(p.price);
      var buttons = li.querySelectorAll('.qty button');
      buttons[0].id = 'dec-' + sku;
      buttons[1].id = 'inc-' + sku;
      buttons[0].addEventListener('click', function () { add(sku, -1); });
      buttons[1].addEventListener('click', function () { add(sku, 1); });
      var count = li.querySelector('.qty span');
      count.id = 'qty-' + sku;
      count.textContent = String(qty);
      li.querySelector('.sub').textContent = rupiah(qty * p.price);
      list.appendChild(li);
    });
    PRODUCTS.forEach(function (p) {
      $('product-' + p.sku).querySelector('.badge').textContent = cart.has(p.sku) ? String(cart.get(p.sku)) : '';
    });
    $('cart-empty').hidden = cart.size > 0;
    $('count').textContent = items ? '(' + items + ')' : '';
    $('total').textContent = rupiah(total());
    $('pay').disabled = cart.size === 0;
    renderChange();
  }

  function renderChange() {
    $('change').textContent = rupiah(cart.size ? Math.max(0, paidAmount() - total()) : 0);
    saveOpenSale();
  }

  function saveOpenSale() {
    var sale = { cart: Array.from(cart), paid: $('paid').value };
    try { localStorage.setItem(OPEN_SALE_KEY, JSON.stringify(sale)); } catch (e) { /* storage off */ }
  }

  function restoreOpenSale() {
    var sale = null;
    try { sale = JSON.parse(localStorage.getItem(OPEN_SALE_KEY) || 'null'); } catch (e) { sale = null; }
    if (!sale || !Array.isArray(sale.cart)) return;
    sale.cart.forEach(function (line) {
      if (Array.isArray(line) && product(line[0]) && Number.isInteger(line[1]) && line[1] > 0) {
        cart.set(line[0], Math.min(MAX_QTY, line[1]));
      }
    });
    if (typeof sale.paid === 'string') $('paid').value = sale.paid;
  }

  // ---- The receipt ----
  var logo = new Image();
  var logoReady = new Promise(function (resolve) {
    logo.onload = function () { resolve(true); };
    logo.onerror = function () { resolve(false); };
  });
  logo.src = '/img/toko-logo.png';

  // A white sheet `dots` wide and `height` tall on `canvas`, ready to draw on in black.
  function blankPaper(canvas, dots, height) {
    canvas.width = dots;
    canvas.height = height;
    var g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, dots, height);
    g.fillStyle = '#000';
    return g;
  }

  // Lays the receipt out as a list of rows, measures them, then draws them on a canvas exactly
  // as wide as the printer head, black on white.
  function drawReceipt(canvas, sale, dots, withLogo) {
    var narrow = dots < 576;
    var margin = narrow ? 8 : 16;
    var body = narrow ? 19 : 24;
    var mono = '"DejaVu Sans Mono", "Liberation Mono", monospace';
    var sans = '"DejaVu Sans", "Liberation Sans", sans-serif';
    var fonts = {
      title: 'bold ' + (narrow ? 30 : 38) + 'px ' + sans,
      small: (narrow ? 16 : 20) + 'px ' + sans,
      body: body + 'px ' + mono,
      bold: 'bold ' + body + 'px ' + mono,
      big: 'bold ' + (narrow ? 24 : 30) + 'px ' + mono,
    };
    var rows = [];
    function text(font, left, right, align) { rows.push({ kind: 'text', font: font, left: left, right: right, align: align }); }
    function rule() { rows.push({ kind: 'rule' }); }
    function gap(h) { rows.push({ kind: 'gap', h: h }); }

    if (withLogo) rows.push({ kind: 'logo', size: narrow ? 96 : 128 });
    text(fonts.title, SHOP.name, '', 'center');
    SHOP.lines.forEach(function (line) { text(fonts.small, line, '', 'center'); });
    gap(6); rule();
    text(fonts.body, 'No. ' + sale.number, '', 'left');
    text(fonts.body, clock(sale.when), '', 'left');
    text(fonts.body, 'Kasir: ' + sale.cashier, '', 'left');
    rule();
    sale.lines.forEach(function (l) {
      text(fonts.body, l.name, '', 'left');
      text(fonts.body, '  ' + l.qty + ' x ' + plain(l.price), plain(l.qty * l.price));
    });
    rule();
    text(fonts.big, 'TOTAL', rupiah(sale.total));
    text(fonts.body, 'Tunai', rupiah(sale.paid));
    text(fonts.body, 'Kembalian', rupiah(sale.change));
    rule();
    if (sale.link && typeof window.qrcode === 'function') {
      var qr = window.qrcode(0, 'M');
      qr.addData(sale.link);
      qr.make();
      rows.push({ kind: 'qr', qr: qr, module: narrow ? 4 : 5 });
      text(fonts.small, 'Pindai untuk struk digital', '', 'center');
    }
    gap(8);
    text(fonts.bold, SHOP.thanks, '', 'center');
    text(fonts.small, SHOP.note, '', 'center');
    gap(24);

    var g = canvas.getContext('2d');
    var height = 16;
    rows.forEach(function (r) {
      if (r.kind === 'logo') r.h = r.size + 12;
      else if (r.kind === 'qr') r.h = (r.qr.getModuleCount() + 4) * r.module;
      else if (r.kind === 'rule') r.h = 18;
      else if (r.kind === 'text') {
        g.font = r.font;
        r.size = parseInt(/(\d+)px/.exec(r.font)[1], 10);
        r.h = Math.round(r.size * 1.35);
      }
      height += r.h;
    });
    g = blankPaper(canvas, dots, height);
    g.textBaseline = 'alphabetic';
    var y = 16;
    rows.forEach(function (r) {
      if (r.kind === 'logo') {
        g.drawImage(logo, Math.round((dots - r.size) / 2), y, r.size, r.size);
      } else if (r.kind === 'qr') {
        // Black modules on white, with the four-module quiet zone the code needs around it.
        var n = r.qr.getModuleCount();
        var left = Math.round((dots - n * r.module) / 2);
        for (var row = 0; row < n; row++) {
          for (var col = 0; col < n; col++) {
            if (r.qr.isDark(row, col)) g.fillRect(left + col * r.module, y + (row + 2) * r.module, r.module, r.module);
          }
        }
      } else if (r.kind === 'rule') {
        for (var x = margin; x < dots - margin; x += 12) g.fillRect(x, y + 8, 7, 2);
      } else if (r.kind === 'text') {
        g.font = r.font;
        var base = y + Math.round(r.size * 1.05);
        if (r.align === 'center') {
          g.textAlign = 'center';
          g.fillText(r.left, dots / 2, base, dots - 2 * margin);
        } else {
          g.textAlign = 'left';
          g.fillText(r.left, margin, base, dots - 2 * margin);
          if (r.right) {
            g.textAlign = 'right';
            g.fillText(r.right, dots - margin, base);
          }
        }
      }
      y += r.h;
    });
  }

  // Numbered per day, and kept across reloads of the page.
  function nextSaleNumber(when) {
    var day = when.getFullYear() + two(when.getMonth() + 1) + two(when.getDate());
    var stored = {};
    try { stored = JSON.parse(localStorage.getItem('kasir-sale-number') || '{}') || {}; } catch (e) { stored = {}; }
    saleNumber = stored.day === day && stored.n > 0 ? stored.n + 1 : 1;
    try { localStorage.setItem('kasir-sale-number', JSON.stringify({ day: day, n: saleNumber })); } catch (e) { /* private mode */ }
    return 'TRX-' + day + '-' + String(saleNumber).padStart(4, '0');
  }

  // Paper width from the stored settings; 80 mm when none are stored or they cannot be read.
  function paperDots() {
    return invoke('printer_config_get').then(function (config) {
      return config && config.paperMm === 58 ? DOTS[58] : DOTS[80];
    }, function () { return DOTS[80]; });
  }

  // The sign-in panel announces the account; receipts then name the cashier.
  var signedIn = null;
  document.addEventListener('kelvara-signed-in', function (event) { signedIn = event.detail; });
  function cashierName() {
    return (signedIn && (signedIn.name || signedIn.email)) || 'Demo';
  }

  var lastSale = null;

  // Draws the sale's receipt into "Struk terakhir", which is then what "Cetak ulang" prints.
  function showReceipt(sale) {
    var canvas = $('receipt');
    drawReceipt(canvas, sale, sale.dots, sale.withLogo);
    $('preview').classList.add('has-receipt');
    window.__lastReceiptPng = canvas.toDataURL('image/png').split(',')[1];
    lastSale = sale;
  }

  function saveLastSale(sale) {
    var record = Object.assign({}, sale, { when: sale.when.getTime() });
    store(LAST_SALE_KEY, record);
  }

  // The stored record is checked field by field: a damaged one is forgotten, not drawn.
  function restoreLastSale() {
    var r = stored(LAST_SALE_KEY);
    var text = function (v) { return typeof v === 'string' && v.length <= 200; };
    var money = function (v) { return Number.isFinite(v) && Math.abs(v) <= 1e12; };
    var valid = r && typeof r === 'object' && text(r.number) && text(r.cashier) && Number.isFinite(r.when) && !isNaN(new Date(r.when)) &&
      money(r.total) && money(r.paid) && money(r.change) && (r.link === undefined || text(r.link)) &&
      (r.dots === DOTS[80] || r.dots === DOTS[58]) && typeof r.withLogo === 'boolean' &&
      Array.isArray(r.lines) && r.lines.length <= PRODUCTS.length && r.lines.every(function (l) {
        return l && text(l.name) && Number.isInteger(l.qty) && l.qty > 0 && l.qty <= MAX_QTY && money(l.price);
      });
    if (!valid) return;
    var sale = {
      number: r.number, when: new Date(r.when), cashier: r.cashier, total: r.total, paid: r.paid, change: r.change,
      link: r.link, dots: r.dots, withLogo: r.withLogo,
      lines: r.lines.map(function (l) { return { name: l.name, qty: l.qty, price: l.price }; }),
    };
    logoReady.then(function (haveLogo) {
      if (lastSale) return;  // a sale made meanwhile is the last one
      sale.withLogo = sale.withLogo && haveLogo;
      showReceipt(sale);
      $('print-again').disabled = false;
    });
  }

  function pay() {
    if (cart.size === 0) return;
    var sum = total();
    var paid = paidAmount();
    if (paid < sum) {
      status('error', 'Uang yang dibayar kurang dari total.');
      return;
    }
    var when = new Date();
    var sale = {
      number: nextSaleNumber(when),
      when: when,
      cashier: cashierName(),
      lines: Array.from(cart, function (entry) {
        var p = product(entry[0]);
        return { name: p.name, qty: entry[1], price: p.price };
      }),
      food: Array.from(cart, function (entry) {
        var p = product(entry[0]);
        return p.food ? { name: p.name, qty: entry[1] } : null;
      }).filter(Boolean),
      total: sum,
      paid: paid,
      change: paid - sum,
    };
    // Where the shop's site would show this receipt again.
    sale.link = location.origin + '/struk/' + sale.number;
    $('pay').disabled = true;
    kitchenNote('', '');
    status('busy', 'Menyiapkan struk…');
    Promise.all([paperDots(), logoReady]).then(function (ready) {
      sale.dots = ready[0];
      sale.withLogo = ready[1];
      showReceipt(sale);
      saveLastSale(sale);
      cart.clear();
      $('paid').value = '';
      renderCart();
      $('change').textContent = rupiah(sale.change);
      $('print-again').disabled = false;
      log('Penjualan ' + sale.number + ': ' + rupiah(sale.total) + ', kembalian ' + rupiah(sale.change));
      // The receipt first, whatever becomes of it; then the kitchen's ticket.
      printLast().then(function () { return printKitchenTicket(sale); });
    });
  }

  // Settles once the printer is done with the receipt, printed or not.
  function printLast() {
    if (!window.__lastReceiptPng) return Promise.resolve();
    // The sale number is the receipt's name in the program's print journal too (print-journal.js).
    var number = lastSale ? lastSale.number : '';
    status('busy', 'Mencetak struk…');
    $('print-again').disabled = true;
    return printerJob('print', invoke('print_raster', { png: window.__lastReceiptPng, label: number }).then(function (reply) {
      // A text instead of nothing: the receipt printer could not print it and its backup did.
      if (typeof reply === 'string' && reply) {
        status('ok', reply);
        log('Struk ' + number + ': ' + reply);
        return;
      }
      status('ok', 'Struk ' + number + ' dicetak.');
      log('Struk ' + number + ' dicetak');
    }, function (error) {
      status('error', error);
      log(error, true);
      throw error;
    }).finally(function () { $('print-again').disabled = false; }));
  }

  // The pulse only says that the printer took it. Where the drawer's open switch is wired to the
  // printer, the printer's status says whether it opened; it springs open a moment after the
  // pulse, so the printer is asked again for up to a second. A drawer without the switch reads
  // "closed" whatever it does: "closed" means that the drawer did not open only for a printer
  // whose drawer was once seen open here.
  var DRAWER_CHECK_MS = 1000;
  var DRAWER_CHECK_GAP_MS = 150;
  var DRAWER_SENSOR_KEY = 'kasir-drawer-sensor';  // printers whose drawer reported itself open

  function pause(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // 'open', 'closed' (never open within the time) or 'unknown' (the printer does not say).
  function drawerAfterPulse() {
    var until = Date.now() + DRAWER_CHECK_MS;
    var closed = false;
    function check() {
      return invoke('printer_status').then(function (s) {
        // A printer that says how it is but nothing of its drawer (a print queue) will not say more.
        return s && s.drawer === 'unknown' && s.state !== 'unknown' ? 'silent' : s && s.drawer;
      }, function () { return 'unknown'; })
        .then(function (drawer) {
          if (drawer === 'open') return 'open';
          if (drawer === 'silent') return closed ? 'closed' : 'unknown';
          if (drawer === 'closed') closed = true;
          if (Date.now() >= until) return closed ? 'closed' : 'unknown';
          return pause(DRAWER_CHECK_GAP_MS).then(check);
        });
    }
    return check();
  }

  function drawerTarget() {
    return invoke('printer_config_get').then(function (c) { return c ? c.kind + ':' + c.target : ''; },
                                               function () { return ''; });
  }

  function openDrawer() {
    status('busy', 'Membuka laci…');
    printerJob('drawer', invoke('open_drawer').then(function () {
      return Promise.all([drawerAfterPulse(), drawerTarget()]);
    }).then(function (found) {
      var drawer = found[0], target = found[1];
      var known = stored(DRAWER_SENSOR_KEY);
      if (!Array.isArray(known)) known = [];
      if (drawer === 'open') {
        if (target && known.indexOf(target) < 0) store(DRAWER_SENSOR_KEY, known.concat([target]).slice(-8));
        status('ok', 'Laci kasir dibuka.');
        log('Laci dibuka');
      } else if (drawer === 'closed' && target && known.indexOf(target) >= 0) {
        status('error', 'Laci tidak terbuka; periksa kabel laci.');
        log('Laci tidak terbuka', true);
      } else {
        status('ok', 'Perintah buka laci terkirim; printer tidak melaporkan laci.');
        log('Perintah buka laci terkirim');
      }
    }, function (error) {
      status('error', error);
      log(error, true);
      throw error;
    }));
  }

  // A receipt or drawer pulse on its way to the printer, announced to the rest of the page (the
  // printer badge asks nothing meanwhile): "kasir-printer" with {kind, phase: 'start'}, then
  // {kind, phase: 'end', ok}.
  // Settles, never fails, once the job has ended.
  function printerJob(kind, job) {
    var announce = function (detail) { document.dispatchEvent(new CustomEvent('kasir-printer', { detail: detail })); };
    announce({ kind: kind, phase: 'start' });
    return job.then(function () { announce({ kind: kind, phase: 'end', ok: true }); },
                    function () { announce({ kind: kind, phase: 'end', ok: false }); });
  }

  // ---- The kitchen's ticket ----
  // The sale's food, in large print, on the printer of the role "kitchen" once the sale is paid. A
  // till without that role prints none. The receipt matters most: a kitchen printer that fails
  // only leaves a note under the till's message (its whole text in the note's tooltip and in
  // Riwayat) and holds nothing up.
  var KITCHEN_ROLE = 'kitchen';

  function kitchenNote(kind, text, detail) {
    var note = $('kitchen-note');
    note.className = kind;
    note.textContent = text;
    note.title = detail || text;
  }

  function drawKitchenTicket(canvas, sale, dots) {
    var k = dots < 576 ? 2 / 3 : 1;
    var px = function (n) { return Math.round(n * k) + 'px '; };
    var margin = Math.round(16 * k);
    var sans = '"DejaVu Sans", "Liberation Sans", sans-serif';
    var mono = '"DejaVu Sans Mono", "Liberation Mono", monospace';
    var fonts = { title: 'bold ' + px(48) + sans, number: 'bold ' + px(32) + mono, time: px(30) + mono,
                  item: 'bold ' + px(40) + sans };
    var g = canvas.getContext('2d');
    var rows = [];
    function text(font, left, align, indent) {
      rows.push({ kind: 'text', font: font, text: left, align: align, indent: indent || 0 });
    }
    text(fonts.title, 'DAPUR', 'center');
    text(fonts.number, 'No. ' + sale.number, 'left');
    text(fonts.time, 'Pukul ' + clock(sale.when).slice(11, 16) + ', ' + clock(sale.when).slice(0, 10), 'left');
    rows.push({ kind: 'rule' });
    sale.food.forEach(function (item) {
      // "2 x" in front, the name wrapped beside it so that a long name stays whole and large.
      g.font = fonts.item;
      var head = item.qty + ' x ';
      var indent = Math.ceil(g.measureText(head).width);
      var room = dots - 2 * margin - indent;
      var line = '';
      var lines = [];
      item.name.split(/\s+/).forEach(function (word) {
        var next = line ? line + ' ' + word : word;
        if (line && g.measureText(next).width > room) { lines.push(line); line = word; } else line = next;
      });
      if (line) lines.push(line);
      lines.forEach(function (l, i) {
        rows.push({ kind: 'text', font: fonts.item, text: l, align: 'left', indent: indent, head: i === 0 ? head : '' });
      });
      rows.push({ kind: 'gap', h: Math.round(8 * k) });
    });
    rows.push({ kind: 'rule' });
    rows.push({ kind: 'gap', h: Math.round(32 * k) });

    var height = margin;
    rows.forEach(function (r) {
      if (r.kind === 'rule') r.h = Math.round(24 * k);
      else if (r.kind === 'text') { r.size = parseInt(/(\d+)px/.exec(r.font)[1], 10); r.h = Math.round(r.size * 1.3); }
      height += r.h;
    });
    g = blankPaper(canvas, dots, height);
    var y = margin;
    rows.forEach(function (r) {
      if (r.kind === 'rule') {
        g.fillRect(margin, y + Math.round(r.h / 2) - 2, dots - 2 * margin, 4);
      } else if (r.kind === 'text') {
        g.font = r.font;
        var base = y + Math.round(r.size * 1.0);
        g.textAlign = r.align === 'center' ? 'center' : 'left';
        if (r.align === 'center') g.fillText(r.text, dots / 2, base, dots - 2 * margin);
        else {
          if (r.head) g.fillText(r.head, margin, base);
          g.fillText(r.text, margin + r.indent, base, dots - 2 * margin - r.indent);
        }
      }
      y += r.h;
    });
  }

  // The kitchen printer's settings, or null when the till has none.
  function kitchenPrinter() {
    return invoke('printer_roles').then(function (roles) {
      var role = Array.isArray(roles) && roles.find(function (r) { return r && r.printer === KITCHEN_ROLE; });
      return role && role.config ? role.config : null;
    }, function () { return null; });
  }

  function printKitchenTicket(sale) {
    if (!sale.food || !sale.food.length) return Promise.resolve();
    return kitchenPrinter().then(function (config) {
      if (!config) return;
      var canvas = document.createElement('canvas');
      drawKitchenTicket(canvas, sale, config.paperMm === 58 ? DOTS[58] : DOTS[80]);
      var png = canvas.toDataURL('image/png').split(',')[1];
      window.__lastKitchenPng = png;
      kitchenNote('busy', 'Mencetak tiket dapur…');
      return printerJob('kitchen', invoke('print_raster', { png: png, printer: KITCHEN_ROLE, label: 'Dapur ' + sale.number })
        .then(function (reply) {
          var text = typeof reply === 'string' && reply ? 'Tiket dapur: ' + reply : 'Tiket dapur ' + sale.number + ' dicetak.';
          kitchenNote('ok', text);
          log(text);
        }, function (error) {
          kitchenNote('error', 'Tiket dapur ' + sale.number + ' tidak tercetak; periksa printer dapur.', error);
          log('Tiket dapur ' + sale.number + ': ' + error, true);
          throw error;
        }));
    });
  }

  // ---- Start ----
  buildProducts();
  restoreHistory();
  restoreOpenSale();
  renderCart();
  $('pay').addEventListener('click', pay);
  $('drawer').addEventListener('click', openDrawer);
  $('print-again').addEventListener('click', printLast);
  $('clear').addEventListener('click', function () { cart.clear(); $('paid').value = ''; renderCart(); });
  $('paid').addEventListener('input', renderChange);
  $('paid-exact').addEventListener('click', function () { $('paid').value = ''; renderChange(); });
  [50000, 100000].forEach(function (amount) {
    $('paid-' + amount).addEventListener('click', function () { $('paid').value = plain(amount); renderChange(); });
  });

  var info = window.__KELVARA_DESKTOP__;
  $('desktop').textContent = info ? 'Kasir · Kelvara POS ' + info.version : 'Kasir · di peramban';
  invoke('app_info').then(function (app) {
    log('Terhubung ke Kelvara POS ' + app.version + ' (' + app.platform + ' ' + app.arch + ')', false, true);
  }, function (error) { log(error, true, true); });

  restoreLastSale();

  // For the page's other scripts (printer sheet, printer badge), tests and support.
  window.__kasir = {
    add: add, total: total, drawReceipt: drawReceipt, drawKitchenTicket: drawKitchenTicket, dots: DOTS,
    invoke: invoke, status: status, log: log, lastSale: function () { return lastSale; },
  };
})();
