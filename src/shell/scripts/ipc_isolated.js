// Bridge side of the command API, in an isolated world that page script cannot reach. It alone holds
// the native message handler, and stamps every call with this frame's own origin.
(function () {
  var handler = window.webkit.messageHandlers.kelvaraIpc;
  var CALL = 'kelvara-ipc-call';
  var REPLY = 'kelvara-ipc-reply';

  function answer(id, body) {
    window.dispatchEvent(new CustomEvent(REPLY, { detail: id + '\n' + body }));
  }

  window.addEventListener(CALL, function (event) {
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var first = detail.indexOf('\n');
    var second = first < 0 ? -1 : detail.indexOf('\n', first + 1);
    if (second < 0) return;
    var id = detail.slice(0, first);
    if (!/^[0-9]{1,15}$/.test(id)) return;
    var command;
    try {
      command = JSON.parse(detail.slice(first + 1, second));
    } catch (_) {
      return;
    }
    if (typeof command !== 'string') return;
    handler.postMessage({ origin: window.location.origin, command: command, args: detail.slice(second + 1) })
      .then(function (reply) { answer(id, String(reply)); },
            function (error) { answer(id, 'e' + (error && error.message ? error.message : String(error))); });
  });
})();
