(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;
  const LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });
  const log = (level) => (message, options = {}) =>
    invoke('plugin:log|log', { level, message, location: options.location, file: options.file, line: options.line, keyValues: options.keyValues });
  Object.defineProperty(Q, 'log', {
    value: Object.freeze({
      LogLevel, trace: log(LogLevel.Trace), debug: log(LogLevel.Debug), info: log(LogLevel.Info),
      warn: log(LogLevel.Warn), error: log(LogLevel.Error),
    }),
  });
})();
