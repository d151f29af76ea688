// Stand-in page, embedded when the program is built without the page's build output: it calls
// get_models through the command bridge and shows the answer.
const status = document.getElementById('status');
const models = document.getElementById('models');
window.__MORLA__.invoke('get_models', {}).then(
  (answer) => {
    status.textContent = 'The application answered get_models:';
    models.textContent = JSON.stringify(answer, null, 2);
  },
  (error) => {
    status.textContent = 'get_models failed: ' + String(error);
  },
);
