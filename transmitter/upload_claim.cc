// One upload at a time: the claim that a run holds, and the cancel that
// reaches only the run holding it.
#include <mutex>
#include <string>
#include <utility>

#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

bool SerialFileTransmitter::Upload(std::string path, std::string port) {
  UploadClaim claim = ClaimUpload();
  if (!claim.held()) {
    // A second upload would rewrite the running one's fields and lines.
    SendErrorMessage("PE1");
    return false;
  }
  return TransferFile(std::move(claim), std::move(path), std::move(port));
}

SerialFileTransmitter::UploadClaim SerialFileTransmitter::ClaimUpload() {
  std::lock_guard<std::mutex> lock(upload_run_mutex_);
  if (upload_run_active_) return UploadClaim();
  upload_run_active_ = true;
  return UploadClaim(this);
}

SerialFileTransmitter::UploadClaim::~UploadClaim() {
  if (owner_) owner_->EndUploadRun();
}

void SerialFileTransmitter::RequestCancel() {
  std::lock_guard<std::mutex> lock(upload_run_mutex_);
  if (upload_run_active_) IsCanceled = true;
}

void SerialFileTransmitter::EndUploadRun() {
  // Together under the lock: a cancel that came after the run's last look at
  // the flag is dropped here rather than stopping the next upload.
  std::lock_guard<std::mutex> lock(upload_run_mutex_);
  IsCanceled = false;
  upload_run_active_ = false;
}

}  // namespace printer_link
