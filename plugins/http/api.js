// The page's HTTP client: fetch(input, init) as the page's own fetch, answered by the native
// side, with the response body streamed chunk by chunk.
(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;

  const abortError = () => new DOMException('Request cancelled', 'AbortError');
  const NULL_BODY = new Set([101, 103, 204, 205, 304]);

  // FormData as the web's own fetch sends it: multipart/form-data, each file with its name, type and
  // bytes (the platform's Response cannot read a form that holds files here).
  async function encodeForm(form) {
    const random = crypto.getRandomValues(new Uint8Array(16));
    const boundary = '----QuillmoorFormBoundary' + Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
    const text = new TextEncoder();
    const lines = (s) => s.replace(/\r\n|\r|\n/g, '\r\n');
    const quoted = (s) => s.replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22');
    const parts = [];
    for (const [name, value] of form.entries()) {
      let head = `--${boundary}\r\nContent-Disposition: form-data; name="${quoted(lines(name))}"`;
      if (typeof value === 'string') {
        parts.push(text.encode(`${head}\r\n\r\n${lines(value)}\r\n`));
      } else {
        const filename = value.name === undefined ? 'blob' : value.name;
        head += `; filename="${quoted(filename)}"\r\nContent-Type: ${value.type || 'application/octet-stream'}\r\n\r\n`;
        parts.push(text.encode(head), new Uint8Array(await value.arrayBuffer()), text.encode('\r\n'));
      }
    }
    parts.push(text.encode(`--${boundary}--\r\n`));
    const bytes = new Uint8Array(parts.reduce((size, part) => size + part.byteLength, 0));
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.byteLength;
    }
    return { bytes, type: `multipart/form-data; boundary=${boundary}` };
  }

  async function encodeBody(body) {
    if (body instanceof FormData) return encodeForm(body);
    // The platform's own encoding of every other body kind (text, buffers, blobs, search params).
    const encoded = new Response(body);
    return { bytes: new Uint8Array(await encoded.arrayBuffer()), type: encoded.headers.get('content-type') };
  }

  async function fetch(input, init = {}) {
    const signal = init.signal || (input instanceof Request ? input.signal : undefined);
    if (signal && signal.aborted) throw abortError();

    // The abort is heard from the first moment: one that comes before the native side has named the
    // request is delivered as soon as it has.
    let rid = null;
    let bodyRid = null;
    let aborted = false;
    const cancelNative = () => {
      if (bodyRid !== null) invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
      else if (rid !== null) invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    };
    const abort = () => {
      aborted = true;
      cancelNative();
    };
    if (signal) signal.addEventListener('abort', abort, { once: true });
    const stopListening = () => {
      if (signal) signal.removeEventListener('abort', abort);
    };
    const checkAborted = () => {
      if (!aborted) return;
      cancelNative();
      throw abortError();
    };

    let head;
    let method;
    try {
      const url = input instanceof Request ? input.url : String(input);
      method = (init.method || (input instanceof Request ? input.method : 'GET')).toUpperCase();
      const headers = new Headers(init.headers || (input instanceof Request ? input.headers : undefined));
      let body = init.body;
      if (body === undefined && input instanceof Request && method !== 'GET' && method !== 'HEAD') {
        body = await input.arrayBuffer();
      }
      let bytes = null;
      if (body !== undefined && body !== null) {
        const encoded = await encodeBody(body);
        bytes = encoded.bytes;
        if (encoded.type && !headers.has('content-type')) headers.set('content-type', encoded.type);
      }
      checkAborted();

      const clientConfig = { method, url, headers: [...headers.entries()] };
      if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;
      if (init.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections;
      if (init.proxy !== undefined) clientConfig.proxy = init.proxy;
      const args = { clientConfig };

      rid = bytes
        ? await invoke('plugin:http|fetch', bytes, { headers: { 'x-qm-args': encodeURIComponent(JSON.stringify(args)) } })
        : await invoke('plugin:http|fetch', args);
      checkAborted();

      head = await invoke('plugin:http|fetch_send', { rid });
      bodyRid = head.rid;
      checkAborted();
    } catch (error) {
      stopListening();
      if (aborted) throw abortError();
      throw error;
    }

    const stream = new ReadableStream({
      async pull(controller) {
        try {
          const chunk = await invoke('plugin:http|fetch_read_body', { rid: bodyRid });
          if (chunk.byteLength === 0) {
            controller.close();
            stopListening();
          } else {
            controller.enqueue(new Uint8Array(chunk));
          }
        } catch (error) {
          stopListening();
          controller.error(aborted ? abortError() : error);
        }
      },
      cancel() {
        stopListening();
        return invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
      },
    });

    const nullBody = NULL_BODY.has(head.status) || method === 'HEAD';
    if (nullBody) stream.cancel();
    const response = new Response(nullBody ? null : stream, {
      status: head.status,
      statusText: head.statusText,
      headers: head.headers,
    });
    Object.defineProperty(response, 'url', { value: head.url });
    return response;
  }

  Object.defineProperty(Q, 'http', { value: Object.freeze({ fetch }) });
})();
