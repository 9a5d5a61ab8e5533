(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;

  const open = (options = {}) => invoke('plugin:dialog|open', { options });
  const save = (options = {}) => invoke('plugin:dialog|save', { options });
  const settings = (options) => (typeof options === 'string' ? { title: options } : options || {});
  const message = (text, options) => {
    const o = settings(options);
    return invoke('plugin:dialog|message', { message: String(text), title: o.title, kind: o.kind, buttons: o.buttons });
  };
  const ask = async (text, options) => {
    const o = settings(options);
    const custom = o.okLabel || o.cancelLabel;
    const answer = await invoke('plugin:dialog|message', {
      message: String(text), title: o.title, kind: o.kind,
      buttons: custom ? { yes: o.okLabel || 'Yes', no: o.cancelLabel || 'No' } : 'YesNo',
    });
    return answer === (custom ? o.okLabel || 'Yes' : 'Yes');
  };
  const confirm = async (text, options) => {
    const o = settings(options);
    const custom = o.okLabel || o.cancelLabel;
    const answer = await invoke('plugin:dialog|message', {
      message: String(text), title: o.title, kind: o.kind,
      buttons: custom ? { ok: o.okLabel || 'Ok', cancel: o.cancelLabel || 'Cancel' } : 'OkCancel',
    });
    return answer === (custom ? o.okLabel || 'Ok' : 'Ok');
  };

  Object.defineProperty(Q, 'dialog', { value: Object.freeze({ open, save, message, ask, confirm }) });
})();
