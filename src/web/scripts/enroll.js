// The enrollment page's script (/enroll), served as a file of its own: the
// page's Content-Security-Policy runs no inline script.
document.addEventListener('DOMContentLoaded', function () {
  var form = document.getElementById('enroll-form');
  var district = document.getElementById('district');
  var venue = document.getElementById('venue');
  var submitBtn = document.getElementById('submit-btn');
  var errorMsg = document.getElementById('error-msg');
  var statusArea = document.getElementById('status-area');
  var statusTitle = document.getElementById('status-title');
  var statusText = document.getElementById('status-text');
  var statusCode = document.getElementById('status-code');

  function option(value, text) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    return o;
  }

  // The venue list follows the chosen district. It is required only while
  // the district offers venues: a district without any (or a free-text
  // district) must still let the form be sent, with an empty venue.
  if (district.tagName === 'SELECT') {
    district.addEventListener('change', function () {
      while (venue.firstChild) {
        venue.removeChild(venue.firstChild);
      }
      venue.appendChild(option('', 'Select a venue...'));
      var chosen = district.options[district.selectedIndex];
      var text = chosen ? chosen.getAttribute('data-venues') : '';
      var count = 0;
      if (text) {
        text.split(',').forEach(function (piece) {
          var parts = piece.split(':');
          venue.appendChild(option(parts[0], parts.length > 1 ? parts[1] : ''));
          count++;
        });
      }
      venue.required = count > 0;
    });
  }

  try {
    var canvas = document.createElement('canvas');
    var gl = canvas.getContext('webgl') || canvas.getContext('experimental-webgl');
    if (gl) {
      var info = gl.getExtension('WEBGL_debug_renderer_info');
      if (info) {
        var renderer = gl.getParameter(info.UNMASKED_RENDERER_WEBGL);
        if (renderer) {
          document.getElementById('gpu').value = renderer;
        }
      }
    }
  } catch (e) {
    // No WebGL: the operator types the adapter in.
  }

  var ua = navigator.userAgent || '';
  var systems = [
    ['Windows NT 10', 'Windows 10/11'],
    ['Windows', 'Windows'],
    ['Ubuntu', 'Ubuntu'],
    ['Linux', 'Linux'],
    ['Mac OS X', 'macOS']
  ];
  for (var i = 0; i < systems.length; i++) {
    if (ua.indexOf(systems[i][0]) !== -1) {
      document.getElementById('os').value = systems[i][1];
      break;
    }
  }

  function fieldValue(id) {
    return document.getElementById(id).value;
  }

  function showWaiting(code) {
    form.style.display = 'none';
    statusArea.style.display = 'block';
    statusTitle.textContent = '';
    var spinner = document.createElement('span');
    spinner.className = 'spinner';
    statusTitle.appendChild(spinner);
    statusTitle.appendChild(document.createTextNode(' Waiting for approval...'));
    if (code) {
      statusCode.textContent = 'Verification code ' + code + ': the administrator sees the same code';
    }
    statusText.textContent = 'Your enrollment has been submitted. An admin will review it shortly.';
  }

  // Polls are not chained: each tick asks afresh, and a failed or
  // unreadable answer simply waits for the next tick.
  function poll(token) {
    var decided = false;
    var timer = setInterval(function () {
      fetch('/api/v1/enroll/' + token + '/status')
        .then(function (resp) {
          return resp.json();
        })
        .then(function (data) {
          if (decided || !data) {
            return;
          }
          if (data.status === 'approved') {
            decided = true;
            clearInterval(timer);
            statusArea.classList.add('success');
            statusTitle.textContent = 'Approved!';
            statusText.textContent = 'This node has been approved. The agent will pick up the configuration automatically.';
          } else if (data.status === 'denied') {
            decided = true;
            clearInterval(timer);
            statusTitle.textContent = 'Denied';
            statusText.textContent = 'This enrollment was denied by an admin. Please contact your administrator.';
          }
        })
        .catch(function () {});
    }, 5000);
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    errorMsg.style.display = 'none';
    submitBtn.disabled = true;
    submitBtn.textContent = 'Submitting...';
    var enrollment = {
      name: fieldValue('name'),
      hostname: fieldValue('hostname'),
      ip: fieldValue('ip'),
      district: fieldValue('district'),
      venue: fieldValue('venue'),
      gpu: fieldValue('gpu'),
      os: fieldValue('os')
    };
    fetch('/api/v1/enroll', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(enrollment)
    })
      .then(function (resp) {
        return resp.json().then(function (data) {
          if (!resp.ok) {
            throw new Error(data && data.error ? data.error : 'Enrollment failed');
          }
          return data;
        });
      })
      .then(function (data) {
        showWaiting(data.code);
        poll(data.token);
      })
      .catch(function (err) {
        errorMsg.textContent = err.message;
        errorMsg.style.display = 'block';
        // The box sits below the button, which can be the bottom of the
        // window: bring it into sight.
        if (errorMsg.scrollIntoView) errorMsg.scrollIntoView({block: 'nearest'});
        submitBtn.disabled = false;
        submitBtn.textContent = 'Submit Enrollment';
      });
  });
});
