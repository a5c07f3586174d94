// Page-side command API, in the page's own world: __KELVARA_IPC__.invoke(command, args) returns a
// promise of the command's JSON result, rejected with the command's error text. Calls travel as
// string payloads of DOM events to the bridge's isolated world, which alone can reach the native
// side and which stamps each call with the frame's origin; nothing the page claims is trusted.
(function () {
  if (window.__KELVARA_IPC__) return;
  var CALL = 'kelvara-ipc-call';
  var REPLY = 'kelvara-ipc-reply';
  var pending = new Map();
  var nextId = 1;
  // Keep our own references: later page script may replace these globals.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var Custom = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var target = window;

  // Reply payload: "<id>\n" then "r" + result JSON, or "e" + error text.
  target.addEventListener(REPLY, function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var cut = detail.indexOf('\n');
    var id = Number(detail.slice(0, cut));
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var body = detail.slice(cut + 1);
    if (body.charAt(0) === 'r') {
      var value;
      try {
        value = parse(body.slice(1));
      } catch (error) {
        entry.reject(String(error));
        return;
      }
      entry.resolve(value);
    } else {
      entry.reject(body.slice(1));
    }
  });

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(String(error));
        return;
      }
      if (text === undefined) text = 'null';
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      // Call payload: "<id>\n<command as JSON string>\n<arguments JSON>".
      dispatch.call(target, new Custom(CALL, { detail: id + '\n' + stringify(String(command)) + '\n' + text }));
    });
  }

  Object.defineProperty(window, '__KELVARA_IPC__', {
    value: Object.freeze({ invoke: invoke }),
    configurable: false,
  });
})();
