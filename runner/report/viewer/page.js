// The results page's own script, inlined after the viewer library (NiiVue, the global
// OrvalisNiivue) when the page carries it: the interactive viewer on the volumes the page holds
// (the underlay, the statistic, the surviving clusters as outlines), its readout and controls, the
// cluster table's buttons that move it to a peak, and the folded run facts opened for printing.
// Without the library or WebGL 2 the page keeps its static figures and says why.
(function () {
  'use strict';

  function byId(id) {
    return document.getElementById(id);
  }

  // Printing shows what is folded; the viewer's canvas is left out by the print styles.
  var opened = [];
  window.addEventListener('beforeprint', function () {
    document.querySelectorAll('details:not([open])').forEach(function (d) {
      d.open = true;
      opened.push(d);
    });
  });
  window.addEventListener('afterprint', function () {
    opened.forEach(function (d) {
      d.open = false;
    });
    opened = [];
  });

  var section = byId('viewer');
  if (!section) return;
  var status = byId('viewer-status');
  function say(state, text) {
    section.setAttribute('data-state', state);
    if (text !== undefined) status.textContent = text;
  }
  if (typeof OrvalisNiivue === 'undefined' || !byId('viewer-config')) {
    say('unavailable');
    return;
  }
  if (!document.createElement('canvas').getContext('webgl2')) {
    say('no-webgl', 'The interactive viewer needs WebGL 2, which this browser does not offer; the figures below ' +
      'show the clusters.');
    return;
  }

  var N = OrvalisNiivue;
  var config = JSON.parse(byId('viewer-config').textContent);

  function volumeBytes(id) {
    var text = byId(id).textContent.replace(/\s+/g, '');
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var k = 0; k < raw.length; k++) bytes[k] = raw.charCodeAt(k);
    return bytes.buffer;
  }

  function fixed(value, digits) {
    return (Math.abs(value) < 5e-13 ? 0 : value).toFixed(digits);
  }

  var nv = new N.Niivue({
    backColor: [0, 0, 0, 1],
    crosshairColor: [0.15, 0.95, 0.15, 1],
    // In voxels; the gap (mm) keeps the crosshair's own voxel in view.
    crosshairWidth: 0.25,
    crosshairGap: config.crosshairGapMm,
    isColorbar: true,
    dragAndDropEnabled: false,
    show3Dcrosshair: false,
    multiplanarShowRender: N.SHOW_RENDER.NEVER,
    isNearestInterpolation: true,
    isRadiologicalConvention: false,
    isForceMouseClickToVoxelCenters: true,
    isOrientationTextVisible: true,
    fontColor: [0.95, 0.95, 0.95, 1],
    fontMinPx: 14,
    dragMode: N.DRAG_MODE.pan,
    logLevel: 'error',
    loadingText: ''
  });
  // The browser test and a curious user reach the viewer here.
  window.orvalisViewer = { niivue: nv, config: config };

  var canvas = byId('viewer-canvas');
  var readout = byId('viewer-readout');
  var thresholdInput = byId('viewer-threshold');
  var thresholdText = byId('viewer-threshold-value');
  var statistic = null;

  // The viewer holds the volumes turned to its own orientation: the map's voxel indices come from
  // the crosshair's mm through the map's affine, as every other output counts them.
  function voxelOf(mm) {
    return config.mmToVoxel.map(function (row) {
      return Math.round(row[0] * mm[0] + row[1] * mm[1] + row[2] * mm[2] + row[3]);
    });
  }

  function showLocation(data) {
    if (!data || !data.mm) return;
    var mm = data.mm, v = voxelOf(mm);
    var value = data.values && data.values[1] ? data.values[1].value : NaN;
    var cluster = data.values && data.values[2] ? Math.round(data.values[2].value) : 0;
    readout.textContent = 'voxel (' + v[0] + ', ' + v[1] + ', ' + v[2] + ')   ' + fixed(mm[0], 1) + ', ' +
      fixed(mm[1], 1) + ', ' + fixed(mm[2], 1) + ' mm   ' + config.statistic + ' = ' +
      (isFinite(value) ? fixed(value, 3) : 'not a number') +
      (cluster > 0 ? '   surviving cluster ' + cluster : '');
    section.setAttribute('data-voxel', v[0] + ',' + v[1] + ',' + v[2]);
  }

  function moveTo(mm) {
    nv.scene.crosshairPos = nv.mm2frac(mm);
    nv.createOnLocationChange();
    nv.drawScene();
  }

  function setThreshold(value) {
    if (!statistic || !(value > 0)) return;
    statistic.cal_min = value;
    statistic.cal_max = Math.max(config.vmax, value);
    nv.updateGLVolume();
    thresholdText.textContent = fixed(value, 2);
  }

  function zoomBy(factor) {
    var pan = nv.scene.pan2Dxyzmm;
    var zoom = factor === 0 ? 1 : Math.min(8, Math.max(1, pan[3] * factor));
    nv.setPan2Dxyzmm([factor === 0 ? 0 : pan[0], factor === 0 ? 0 : pan[1], factor === 0 ? 0 : pan[2], zoom]);
  }

  async function start() {
    await nv.attachToCanvas(canvas);
    // The static figures' colours: red to yellow above the threshold, blue to cyan below minus it.
    // The first entry is clear: a colour map's lowest alpha is what shows below its range.
    nv.addColormap('orvalis-positive', { R: [0, 255, 255], G: [0, 0, 255], B: [0, 0, 0], A: [0, 255, 255], I: [0, 1, 255] });
    nv.addColormap('orvalis-negative', { R: [0, 0, 0], G: [0, 0, 255], B: [0, 255, 255], A: [0, 255, 255], I: [0, 1, 255] });
    var underlay = await N.NVImage.new(volumeBytes('viewer-underlay'), 'underlay.nii.gz', 'gray', 1, null,
      config.underlayWindow[0], config.underlayWindow[1]);
    underlay.colorbarVisible = false;
    statistic = await N.NVImage.new(volumeBytes('viewer-statistic'), 'statistic.nii.gz', 'orvalis-positive', 1,
      null, config.threshold, config.vmax, true, 0.02, false, false, config.negative ? 'orvalis-negative' : '');
    var survivors = await N.NVImage.new(volumeBytes('viewer-survivors'), 'survivors.nii.gz', 'gray', 1);
    // Outlines only: every label is clear inside, and NiiVue veils the voxels along a cluster's
    // edge in white (setAtlasOutline's opacity), through which their colours still show.
    var labels = { R: [0], G: [0], B: [0], A: [0], I: [0] };
    for (var n = 1; n <= config.survivors; n++) {
      labels.R.push(255);
      labels.G.push(255);
      labels.B.push(255);
      labels.A.push(0);
      labels.I.push(n);
    }
    if (config.survivors > 0) survivors.setColormapLabel(labels);
    survivors.colorbarVisible = false;
    nv.addVolume(underlay);
    nv.addVolume(statistic);
    nv.addVolume(survivors);
    nv.setAtlasOutline(0.6);
    nv.onLocationChange = showLocation;
    moveTo(config.start);
    document.querySelectorAll('button.show-peak').forEach(function (button) {
      button.hidden = false;
    });
    say('ready', '');
  }

  thresholdInput.addEventListener('input', function () {
    setThreshold(parseFloat(thresholdInput.value));
  });
  byId('viewer-zoom-in').addEventListener('click', function () {
    zoomBy(1.25);
  });
  byId('viewer-zoom-out').addEventListener('click', function () {
    zoomBy(0.8);
  });
  byId('viewer-zoom-reset').addEventListener('click', function () {
    zoomBy(0);
  });
  document.querySelectorAll('button.show-peak').forEach(function (button) {
    button.addEventListener('click', function () {
      moveTo(button.getAttribute('data-mm').split(',').map(Number));
      section.scrollIntoView({ block: 'nearest' });
    });
  });

  start().catch(function (error) {
    say('failed', 'The interactive viewer could not start (' + error + '); the figures below show the clusters.');
  });
})();
