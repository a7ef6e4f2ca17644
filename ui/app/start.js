// Start-up: ask the native side for `config`, then hand over to the flows
// that follow it (hooks.start). May run again at any time.

async function start() {
  document.body.dataset.screen = 'loading';
  let config;
  try {
    config = await B.config();
  } catch (error) {
    toast(explain(error), 'error');
    return;
  }
  state.config = config;
  if (config && config.environment) document.body.dataset.environment = config.environment;
  setPlatform((config && config.platform) || 'macos');
  await hooks.start(config);
}
