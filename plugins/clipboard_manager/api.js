(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  const cmd = (name) => `plugin:clipboard-manager|${name}`;
  const writeText = (text, options) => invoke(cmd('write_text'), { label: options?.label, text });
  const readText = () => invoke(cmd('read_text'));
  const writeHtml = (html, altText) => invoke(cmd('write_html'), { html, altText });
  const writeImage = (image) => invoke(cmd('write_image'), { image });
  const readImage = () => invoke(cmd('read_image'));
  const readFiles = () => invoke(cmd('read_files'));
  const clear = () => invoke(cmd('clear'));
  Object.defineProperty(Q, 'clipboard-manager', {
    value: Object.freeze({ writeText, readText, writeHtml, writeImage, readImage, readFiles, clear }),
  });
})();
