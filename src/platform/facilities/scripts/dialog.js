// Message dialog adaptation: the page's alert and confirm become requests for native dialogs
// through the command bridge. alert returns at once; confirm returns a promise of true for OK and
// false otherwise. Both requests meet the bridge's access check like every other command.
(function () {
  function invoke(command, args) {
    var ipc = window.__KELVARA_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') return Promise.reject('IPC tidak tersedia');
    return ipc.invoke(command, args);
  }

  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: String(message), kind: 'info' }).catch(function () {});
  };

  window.confirm = function (message) {
    return invoke('plugin:dialog|confirm', { message: String(message), kind: 'info' });
  };
})();
