// Link adaptation of the system opener: a primary-button click, without Meta or Alt, on a link
// that asks for a new browsing context (target "_blank" on the link or the document's base
// element) or that is made with Ctrl or Shift, is cancelled and handed to the opener through the
// command bridge instead, for http, https, mailto and tel links. Listens last (window, bubbling),
// so handlers that ran before and cancelled the click win.
(function () {
  var OPENABLE = ['http:', 'https:', 'mailto:', 'tel:'];

  function invoke(command, args) {
    var ipc = window.__KELVARA_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') return Promise.reject('IPC tidak tersedia');
    return ipc.invoke(command, args);
  }

  function linkOf(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node;
    }
    return null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event);
    if (!link || !link.href) return;
    var base = document.querySelector('base[target]');
    var target = link.target || (base ? base.target : '');
    if (!(target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (OPENABLE.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
