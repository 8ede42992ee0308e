// Pipeline files: the file lists of a pipeline and of a run, the upload to a
// run that waits for a file, and the one download routine of every page.
(function () {
  'use strict';

  var esc = VelkUtils.escapeHtml;

  // File ids whose download runs; a second press on one of them is ignored.
  var downloading = new Set();

  var errorText = VelkUtils.errorText;

  function directionChip(direction) {
    var upload = direction === 'upload';
    return '<span class="file-direction-chip" style="background:' + (upload ? '#20c997' : '#0078d4') + '">' +
      (upload ? 'uploaded' : 'output') + '</span>';
  }

  function typeText(file) {
    return esc(String(file.file_type || '').toUpperCase());
  }

  // The name in a Content-Disposition header: after filename=" up to the next quote.
  function dispositionName(header) {
    var text = String(header || '');
    var at = text.indexOf('filename="');
    if (at < 0) return 'download';
    var rest = text.slice(at + 'filename="'.length);
    var end = rest.indexOf('"');
    var name = end < 0 ? '' : rest.slice(0, end);
    return name || 'download';
  }

  class PipelineFilesManager {
    constructor(parent) {
      this.parent = parent;
      this.api = parent ? parent.api : null;
    }

    // Downloads one file through the desktop when the page API is there,
    // else through the browser. Failures are alerted; never thrown.
    static async download(api, fileId) {
      var key = String(fileId);
      if (downloading.has(key)) return;
      downloading.add(key);
      try {
        var token = api.auth.getAccessToken();
        var url = api._getUrl('/api/pipelines/files/' + VelkUtils.pathSegment(fileId) + '/download');
        if (window.__VELK__) {
          var saved = await window.__VELK__.invoke('download_file', { url: url, token: token });
          window.showDownloadToast(saved);
          return;
        }
        var response = await window.fetch(url, { headers: { Authorization: 'Bearer ' + token } });
        if (!response.ok) throw String(response.status);
        var name = dispositionName(response.headers.get('Content-Disposition'));
        var blob = await response.blob();
        var objectUrl = URL.createObjectURL(blob);
        var link = document.createElement('a');
        link.href = objectUrl;
        link.download = name;
        link.style.display = 'none';
        document.body.appendChild(link);
        link.click();
        link.remove();
        URL.revokeObjectURL(objectUrl);
      } catch (e) {
        window.alert('Download failed: ' + errorText(e));
      } finally {
        downloading.delete(key);
      }
    }

    downloadFile(fileId) {
      return PipelineFilesManager.download(this.api, fileId);
    }

    async uploadFileForRun(pipelineId, runId, file) {
      var status = document.getElementById('file-upload-status');
      var zone = document.getElementById('file-upload-dropzone');
      if (status) {
        status.textContent = 'Uploading...';
        status.classList.remove('hidden');
        status.style.display = '';
      }
      if (zone) {
        zone.style.opacity = '0.5';
        zone.style.pointerEvents = 'none';
      }
      try {
        var form = new FormData();
        form.append('file', file);
        await this.api.requestRaw('/api/pipelines/' + VelkUtils.pathSegment(pipelineId) +
          '/upload?run_id=' + encodeURIComponent(runId), { method: 'POST', body: form });
      } catch (e) {
        window.alert('File upload failed: ' + errorText(e));
        if (status) status.classList.add('hidden');
        if (zone) {
          zone.style.opacity = '';
          zone.style.pointerEvents = '';
        }
        return;
      }
      // The poll's next drawing replaces the waiting banner.
      if (this.parent && this.parent.runs) this.parent.runs.startPolling(pipelineId);
    }

    // Draws into a container only while it still shows what was asked for.
    async _fill(containerId, match, path, draw) {
      var container = document.getElementById(containerId);
      if (!container) return;
      // The run view is redrawn by its poll; what counts is that the
      // container still stands for the same pipeline and run.
      var stillOurs = function () {
        var now = document.getElementById(containerId);
        container = now;
        return !!now && Object.keys(match).every(function (k) { return now.dataset[k] === match[k]; });
      };
      try {
        var files = VelkUtils.listFrom(await this.api.request(path), 'files');
        if (!stillOurs()) return;
        container.innerHTML = files.length ? draw(files) : '';
      } catch (e) {
        console.warn('Could not load files:', errorText(e));
        if (stillOurs()) container.innerHTML = '';
      }
    }

    loadRunFiles(pipelineId, runId) {
      var path;
      try {
        path = '/api/pipelines/' + VelkUtils.pathSegment(pipelineId) + '/runs/' + VelkUtils.pathSegment(runId) + '/files';
      } catch (e) {
        return Promise.resolve();
      }
      return this._fill('pipeline-run-files', { pipelineId: String(pipelineId), runId: String(runId) }, path, function (files) {
        return '<h4 class="files-heading">\uD83D\uDCC4 Files (' + files.length + ')</h4><div class="run-files-box">' +
          files.map(function (f) {
            return '<div class="run-file-row">' + VelkUtils.fileIcon(f.file_type) +
              '<div class="run-file-main"><div class="run-file-name">' + esc(f.file_name) + '</div>' +
              '<div class="text-muted run-file-meta">' + typeText(f) + ' ' + esc(VelkUtils.formatFileSize(f.file_size_bytes)) +
              (f.step_name ? ' Step: ' + esc(f.step_name) : '') + ' ' + directionChip(f.direction) + '</div></div>' +
              '<button type="button" class="btn-primary btn-sm download-file-btn" data-file-id="' + esc(f.file_id) + '">Download</button></div>';
          }).join('') + '</div>';
      });
    }

    loadPipelineFiles(pipelineId) {
      var path;
      try {
        path = '/api/pipelines/' + VelkUtils.pathSegment(pipelineId) + '/files';
      } catch (e) {
        return Promise.resolve();
      }
      return this._fill('pipeline-all-files', { pipelineId: String(pipelineId) }, path, function (files) {
        return '<h4 class="files-heading">\uD83D\uDCC4 Pipeline Files (' + files.length + ')</h4><div class="pipeline-files-box">' +
          files.map(function (f) {
            return '<div class="run-file-row compact">' + VelkUtils.fileIcon(f.file_type) +
              '<div class="run-file-main"><div class="run-file-name">' + esc(f.file_name) + '</div>' +
              '<div class="text-muted run-file-meta">' + esc(VelkUtils.formatFileSize(f.file_size_bytes)) + ' ' +
              esc(VelkUtils.formatTimestamp(f.created_at)) + ' ' + directionChip(f.direction) + '</div></div>' +
              '<button type="button" class="btn-secondary btn-sm download-file-btn" data-file-id="' + esc(f.file_id) + '">Download</button></div>';
          }).join('') + '</div>';
      });
    }
  }

  PipelineFilesManager.dispositionName = dispositionName;
  PipelineFilesManager.directionChip = directionChip;
  window.PipelineFilesManager = PipelineFilesManager;
})();
