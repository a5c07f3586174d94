// Bridge side of the command API, in an isolated world that page script cannot reach. It alone holds
// the native message handler, and stamps every call with what this world sees of its own document:
// the document's security origin ("null" for a sandboxed document), its address (a blob: or
// about: document has none of its origin's) and whether the view is a pop-up.
(function () {
  var handler = window.webkit.messageHandlers[__HANDLER__];
  var CALL = 'kelvara-ipc-call';
  var REPLY = 'kelvara-ipc-reply';
  var MAX_MESSAGE = __MAX_MESSAGE__;
  var PART = __MESSAGE_PART__;
  var POPUP = navigator.userAgent.indexOf(__POPUP_MARK__) >= 0;
  // Replies belong to the document that made the call: after a navigation the window object
  // shows another document, which must not see them.
  var ownDocument = document;

  function answer(id, body) {
    if (window.document !== ownDocument) return;
    window.dispatchEvent(new CustomEvent(REPLY, { detail: id + '\n' + body }));
  }

  // A long argument text crosses in parts, one message each and the next only once the last is
  // kept, so no single message holds the program's main loop for long.
  function send(command, args) {
    var message = { origin: self.origin, url: location.href, popup: POPUP, command: command, args: args };
    if (args.length <= PART) return handler.postMessage(message);
    message.part = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (word) {
      return word.toString(16);
    }).join('-');
    message.index = 0;
    var at = 0;
    // The message is copied when posted, so each part reuses it.
    function next() {
      var end = Math.min(at + PART, args.length);
      // Never between the halves of a surrogate pair: each part must be text on its own.
      var last = args.charCodeAt(end - 1);
      if (end < args.length && last >= 0xD800 && last <= 0xDBFF) end--;
      var more = end < args.length;
      message.args = args.slice(at, end);
      message.more = more;
      at = end;
      return handler.postMessage(message).then(function (reply) {
        if (!more || String(reply) !== 'rnull') return reply;
        message.index++;
        return next();
      });
    }
    return next();
  }

  window.addEventListener(CALL, function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var first = detail.indexOf('\n');
    var second = first < 0 ? -1 : detail.indexOf('\n', first + 1);
    if (second < 0) return;
    var id = detail.slice(0, first);
    if (!/^[0-9]{1,15}$/.test(id)) return;
    // Refused here, before the text is copied to the native side.
    if (detail.length - second - 1 > MAX_MESSAGE) {
      answer(id, 'e' + __TOO_LARGE__);
      return;
    }
    var command;
    try {
      command = JSON.parse(detail.slice(first + 1, second));
    } catch (_) {
      return;
    }
    if (typeof command !== 'string') return;
    send(command, detail.slice(second + 1))
      .then(function (reply) { answer(id, String(reply)); },
            function (error) { answer(id, 'e' + (error && error.message ? error.message : String(error))); });
  });
})();
