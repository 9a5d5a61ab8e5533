// Desktop notifications: sendNotification('text' | {title, body, icon, id, actionTypeId}),
// permission queries, cancel/removeActive by id, onAction(listener) for the user's actions.
(() => {
  const Q = window.__QUILLMOOR__;
  if (!Q) return;
  const { invoke, Channel } = Q.core;

  const listen = async (event, callback) => {
    const handler = new Channel(callback);
    await invoke('plugin:notification|register_listener', { event, handler });
    return { unregister: () => invoke('plugin:notification|remove_listener', { event, channelId: handler.id }) };
  };

  Object.defineProperty(Q, 'notification', {
    value: Object.freeze({
      isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
      requestPermission: () => invoke('plugin:notification|request_permission'),
      permissionState: () => invoke('plugin:notification|permission_state'),
      checkPermissions: () => invoke('plugin:notification|check_permissions'),
      sendNotification: (options) =>
        invoke('plugin:notification|notify', { options: typeof options === 'string' ? { title: options } : options }),
      show: (options) => invoke('plugin:notification|show', { options }),
      batch: (notifications) => invoke('plugin:notification|batch', { notifications }),
      cancel: (notifications) => invoke('plugin:notification|cancel', { notifications }),
      cancelAll: async () => {
        const active = await invoke('plugin:notification|get_active');
        return invoke('plugin:notification|cancel', { notifications: active.map((n) => n.id) });
      },
      active: () => invoke('plugin:notification|get_active'),
      pending: () => invoke('plugin:notification|get_pending'),
      removeActive: (notifications) => invoke('plugin:notification|remove_active', { notifications }),
      registerActionTypes: (types) => invoke('plugin:notification|register_action_types', { types }),
      createChannel: (channel) => invoke('plugin:notification|create_channel', channel),
      removeChannel: (id) => invoke('plugin:notification|delete_channel', { id }),
      channels: () => invoke('plugin:notification|list_channels'),
      onAction: (callback) => listen('actionPerformed', callback),
    }),
  });
})();
