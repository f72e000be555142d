// The Status tab: connection, hardware, GPU details, model recommendation, local models, pause and resume.

import { invoke, errorText } from './bridge.js';
import { h, show, fill, button, dot, card } from './dom.js';
import { num, text } from './format.js';

function row(label, ...value) {
  return h('div', { class: 'row' }, h('span', { class: 'row-label', text: label }), h('span', { class: 'row-value' }, ...value));
}

export function statusTab() {
  const tab = { gpu: null, recommendation: null, page: null };

  const loading = h('p', { class: 'muted loading', text: 'Loading...' });
  const cloudIndicator = h('span', { class: 'indicator' });
  const ollamaIndicator = h('span', { class: 'indicator' });
  const connectionCard = card('Connection', h('div', { class: 'indicators' }, cloudIndicator, ollamaIndicator));
  const hardwareRows = h('div', {});
  const hardwareCard = card('Hardware', hardwareRows);
  const gpuRows = h('div', {});
  const gpuCard = card('GPU Details', gpuRows);
  const recBox = h('div', { class: 'rec-box' });
  const tierLine = h('p', { class: 'tier-line' });
  const recCard = card('Model Recommendation', recBox, tierLine);
  const modelChips = h('div', { class: 'chips' });
  const modelsCard = card('Local Models', modelChips);
  const pauseButton = button('', { class: 'btn btn-block' }, togglePause);
  const content = h('div', { class: 'cards' },
    connectionCard, hardwareCard, gpuCard, recCard, modelsCard, pauseButton);
  const element = h('div', { class: 'cards' }, loading, content);

  function indicator(el, colour, label) {
    fill(el, dot(colour), h('span', { text: label }));
  }

  function update(page = tab.page) {
    tab.page = page;
    const status = page?.status ?? null;
    show(loading, status === null);
    show(content, status !== null);
    if (status === null) return;

    indicator(cloudIndicator, ...(status.ws_connected === true ? ['green', 'Connected to cloud'] : ['red', 'Disconnected']));
    indicator(ollamaIndicator, ...(status.ollama_available === true ? ['green', 'Ollama ready'] : ['gray', 'Ollama not found']));

    const hw = status.hardware !== null && typeof status.hardware === 'object' ? status.hardware : {};
    const gpuName = text(hw.gpu_name);
    fill(hardwareRows,
      row('CPU', `${text(hw.cpu_model)} (${num(hw.cpu_cores)} cores)`),
      row('RAM', `${num(hw.ram_gb)} GB`),
      row('GPU', gpuName === '' ? 'N/A' : gpuName),
      row('Free Disk', `${num(hw.disk_free_gb)} GB`),
      hw.npu_available === true ? row('NPU', h('span', { class: 'text-green', text: `${num(hw.npu_tops)} TOPS` })) : null);

    const gpu = tab.gpu;
    show(gpuCard, gpu !== null);
    if (gpu) {
      const cuda = text(gpu.cuda_version);
      fill(gpuRows,
        row('Name', text(gpu.name)),
        gpu.vram_gb !== null && gpu.vram_gb !== undefined ? row('VRAM', `${num(gpu.vram_gb)} GB`) : null,
        cuda !== '' ? row('CUDA', cuda) : null,
        gpu.metal_available === true ? row('Metal', h('span', { class: 'indicator' }, dot('green'), 'Available')) : null);
    }

    const rec = tab.recommendation;
    show(recCard, rec !== null);
    if (rec) {
      fill(recBox,
        h('p', { class: 'rec-line' }, 'Recommended: ', h('span', { class: 'chip chip-green', text: text(rec.recommended_model) })),
        h('p', { class: 'rec-line' }, 'Embedding: ', h('span', { class: 'chip chip-green', text: text(rec.recommended_embedding) })),
        h('p', { class: 'muted small', text: text(rec.reason) }));
      tierLine.textContent = `Tier: ${text(rec.tier)}`;
    }

    const models = page.models ?? [];
    show(modelsCard, models.length > 0);
    fill(modelChips, models.map((name) => h('span', { class: 'chip chip-green', text: name })));

    const paused = status.status === 'paused';
    pauseButton.textContent = paused ? 'Resume' : 'Pause';
    pauseButton.className = `btn btn-block ${paused ? 'btn-primary' : 'btn-pause'}`;
  }

  async function togglePause() {
    const paused = tab.page?.status?.status === 'paused';
    try {
      await invoke(paused ? 'resume_agent' : 'pause_agent');
    } catch (error) {
      console.error(paused ? 'Failed to resume agent:' : 'Failed to pause agent:', errorText(error));
    }
  }

  let disposed = false;
  invoke('get_gpu_info').then((gpu) => {
    tab.gpu = gpu !== null && typeof gpu === 'object' ? gpu : null;
    if (!disposed) update();
  }, (error) => console.error('Failed to get GPU info:', errorText(error)));
  invoke('get_model_recommendation').then((rec) => {
    tab.recommendation = rec !== null && typeof rec === 'object' ? rec : null;
    if (!disposed) update();
  }, (error) => console.error('Failed to get model recommendation:', errorText(error)));

  return {
    element,
    update,
    dispose() {
      disposed = true;
    },
  };
}
