// The page's HTTP client: fetch(input, init) as the page's own fetch, answered by the native
// side, with the response body streamed chunk by chunk.
(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke } = Q.core;

  const abortError = () => new DOMException('Request cancelled', 'AbortError');
  const NULL_BODY = new Set([101, 103, 204, 205, 304]);

  async function fetch(input, init = {}) {
    const signal = init.signal || (input instanceof Request ? input.signal : undefined);
    if (signal && signal.aborted) throw abortError();

    const url = input instanceof Request ? input.url : String(input);
    const method = (init.method || (input instanceof Request ? input.method : 'GET')).toUpperCase();
    const headers = new Headers(init.headers || (input instanceof Request ? input.headers : undefined));
    let body = init.body;
    if (body === undefined && input instanceof Request && method !== 'GET' && method !== 'HEAD') {
      body = await input.arrayBuffer();
    }
    let bytes = null;
    if (body !== undefined && body !== null) {
      // The platform's own encoding of every body kind (text, buffers, blobs, forms, search params).
      const encoded = new Response(body);
      bytes = new Uint8Array(await encoded.arrayBuffer());
      const type = encoded.headers.get('content-type');
      if (type && !headers.has('content-type')) headers.set('content-type', type);
    }

    const clientConfig = { method, url, headers: [...headers.entries()] };
    if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;
    if (init.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections;
    if (init.proxy !== undefined) clientConfig.proxy = init.proxy;
    const args = { clientConfig };

    const rid = bytes
      ? await invoke('plugin:http|fetch', bytes, { headers: { 'x-qm-args': encodeURIComponent(JSON.stringify(args)) } })
      : await invoke('plugin:http|fetch', args);

    let bodyRid = null;
    const abort = () => {
      if (bodyRid !== null) invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
      else invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    };
    if (signal) signal.addEventListener('abort', abort, { once: true });

    let head;
    try {
      head = await invoke('plugin:http|fetch_send', { rid });
    } catch (error) {
      if (signal && signal.aborted) throw abortError();
      throw error;
    }
    bodyRid = head.rid;

    const stream = new ReadableStream({
      async pull(controller) {
        try {
          const chunk = await invoke('plugin:http|fetch_read_body', { rid: bodyRid });
          if (chunk.byteLength === 0) {
            controller.close();
            if (signal) signal.removeEventListener('abort', abort);
          } else {
            controller.enqueue(new Uint8Array(chunk));
          }
        } catch (error) {
          controller.error(signal && signal.aborted ? abortError() : error);
        }
      },
      cancel() {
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
