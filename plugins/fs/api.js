(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke, Resource } = Q.core;

  const BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8,
    Public: 9, Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15,
    AppCache: 16, AppLog: 17, Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22,
    Template: 23,
  });
  const SeekMode = Object.freeze({ Start: 0, Current: 1, End: 2 });

  const pathText = (path) => (path instanceof URL ? path.toString() : path);
  const withBytes = (cmd, args, bytes) =>
    invoke(cmd, bytes, { headers: { 'x-qm-args': encodeURIComponent(JSON.stringify(args)) } });
  const toBytes = (data) => (typeof data === 'string' ? new TextEncoder().encode(data) : data);
  const parseInfo = (info) => ({
    ...info,
    mtime: info.mtime === null ? null : new Date(info.mtime),
    atime: info.atime === null ? null : new Date(info.atime),
    birthtime: info.birthtime === null ? null : new Date(info.birthtime),
  });

  class FileHandle extends Resource {
    async read(buffer) {
      if (buffer.byteLength === 0) return 0;
      const data = new Uint8Array(await invoke('plugin:fs|read', { rid: this.rid, len: buffer.byteLength }));
      if (data.byteLength === 0) return null;
      buffer.set(data);
      return data.byteLength;
    }
    seek(offset, whence) { return invoke('plugin:fs|seek', { rid: this.rid, offset, whence }); }
    async stat() { return parseInfo(await invoke('plugin:fs|fstat', { rid: this.rid })); }
    write(data) { return withBytes('plugin:fs|write', { rid: this.rid }, toBytes(data)); }
  }

  async function open(path, options) {
    return new FileHandle(await invoke('plugin:fs|open', { path: pathText(path), options }));
  }
  async function create(path, options) {
    return new FileHandle(await invoke('plugin:fs|create', { path: pathText(path), options }));
  }
  async function readFile(path, options) {
    return new Uint8Array(await invoke('plugin:fs|read_file', { path: pathText(path), options }));
  }
  async function readTextFile(path, options) {
    const bytes = await invoke('plugin:fs|read_text_file', { path: pathText(path), options });
    return new TextDecoder().decode(bytes);
  }
  function writeFile(path, data, options) {
    return withBytes('plugin:fs|write_file', { path: pathText(path), options }, toBytes(data));
  }
  function writeTextFile(path, data, options) {
    return withBytes('plugin:fs|write_text_file', { path: pathText(path), options }, toBytes(data));
  }
  async function stat(path, options) {
    return parseInfo(await invoke('plugin:fs|stat', { path: pathText(path), options }));
  }
  const exists = (path, options) => invoke('plugin:fs|exists', { path: pathText(path), options });
  const mkdir = (path, options) => invoke('plugin:fs|mkdir', { path: pathText(path), options });
  const readDir = (path, options) => invoke('plugin:fs|read_dir', { path: pathText(path), options });
  const remove = (path, options) => invoke('plugin:fs|remove', { path: pathText(path), options });
  const rename = (oldPath, newPath, options) =>
    invoke('plugin:fs|rename', { oldPath: pathText(oldPath), newPath: pathText(newPath), options });

  Object.defineProperty(Q, 'fs', {
    value: Object.freeze({
      BaseDirectory, SeekMode, FileHandle, open, create, readFile, readTextFile, writeFile,
      writeTextFile, stat, exists, mkdir, readDir, remove, rename,
    }),
  });
})();
