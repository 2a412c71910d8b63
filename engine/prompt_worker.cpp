/*
 * Queues prompt-encoding requests for one background worker thread and keeps per-slot prompt
 * state, all guarded by prompt_mutex. Setters bump request_counter, store what to encode as
 * pending, set the slot and stage statuses, and wake or start the worker. The worker copies the
 * pending request under the lock, releases the lock while fetch_vesmer_tokens runs, and locks
 * again to report a failure. Request ids let a failure be reported only when no newer request or
 * cancellation has come since. stop_inference_thread ends and joins the worker; a later setter
 * starts a fresh one.
 */
#include <algorithm>
#include <cstring>

#include "engine/mlx_engine_impl.h"

namespace ilvarort::core {

// A call with no texts changes nothing and queues nothing.
void MLXEngine::Impl::set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights) {
  if (texts.empty()) return;
  {
    std::lock_guard<std::mutex> lock(prompt_mutex);
    // The new id also marks any request still being encoded as stale, so its failure will not set
    // the error statuses.
    pending_request_id = ++request_counter;
    pending_request = true;
    pending_prompts = texts;
    pending_weights = weights;
    // Slots past the end of texts, and slots with empty strings, go idle; e.g. texts {"a", ""}
    // marks slot 0 encoding and slot 1 idle.
    for (std::size_t slot = 0; slot < kPromptSlotCount; ++slot) {
      const bool queued = slot < texts.size() && !texts[slot].empty();
      prompt_status[slot].store(queued ? kStatusEncoding : kStatusIdle, detail::kRelaxed);
    }
    text_encoder_status.store(kStatusEncoding, detail::kRelaxed);
    quantizer_status.store(kStatusIdle, detail::kRelaxed);
  }
  // Called after the lock is released, because it takes prompt_mutex itself and that mutex is not
  // recursive.
  start_inference_thread_if_needed();
}

void MLXEngine::Impl::set_audio_prompt_samples(int slot, const std::string& name, const float* samples,
                                               std::uint64_t count) {
  if (!detail::IsSlotIndex(slot)) return;
  std::unique_lock<std::mutex> lock(prompt_mutex);
  pending_request_id = ++request_counter;
  if (samples != nullptr && count > 0) {
    slot_audio_samples[slot].assign(samples, samples + count);
    slot_is_audio[slot] = true;
    slot_texts[slot] = name;
    slot_active[slot] = false;
    pending_request = true;
    prompt_status[slot].store(kStatusEncoding, detail::kRelaxed);
    text_encoder_status.store(kStatusEncoding, detail::kRelaxed);
    quantizer_status.store(kStatusIdle, detail::kRelaxed);
    // Unlocked first because start_inference_thread_if_needed locks prompt_mutex again.
    lock.unlock();
    start_inference_thread_if_needed();
    return;
  }
  // Null or zero-length samples cancel whatever was pending and empty this slot.
  pending_request = false;
  pending_prompts.clear();
  pending_weights.clear();
  slot_audio_samples[slot].clear();
  slot_is_audio[slot] = false;
  slot_active[slot] = false;
  slot_texts[slot].clear();
  prompt_status[slot].store(kStatusIdle, detail::kRelaxed);
}

void MLXEngine::Impl::set_audio_embedding(int slot, const float* embedding) {
  if (!detail::IsSlotIndex(slot)) return;
  std::lock_guard<std::mutex> lock(prompt_mutex);
  // Bumping the counter without setting pending_request_id makes any in-flight request stale, so
  // its failure is not reported over this embedding.
  ++request_counter;
  pending_request = false;
  pending_prompts.clear();
  pending_weights.clear();
  if (embedding != nullptr) {
    // Copies exactly kEmbeddingSize floats; the slot is ready at once, with no encoding step.
    std::copy_n(embedding, kEmbeddingSize, slot_embeddings[slot].begin());
    slot_active[slot] = true;
    slot_is_audio[slot] = true;
    slot_texts[slot] = "audio";
    prompt_status[slot].store(kStatusReady, detail::kRelaxed);
  } else {
    slot_is_audio[slot] = false;
    slot_active[slot] = false;
    slot_texts[slot].clear();
    prompt_status[slot].store(kStatusIdle, detail::kRelaxed);
  }
}

bool MLXEngine::Impl::get_audio_embedding(int slot, float* out) {
  if (!detail::IsSlotIndex(slot)) return false;
  std::lock_guard<std::mutex> lock(prompt_mutex);
  const bool is_audio = slot_is_audio[slot];
  // Returns whether the slot holds audio even when out is null, so a null out works as a query.
  if (is_audio && out != nullptr) std::copy_n(slot_embeddings[slot].begin(), kEmbeddingSize, out);
  return is_audio;
}

std::string MLXEngine::Impl::get_cached_text(int slot) {
  if (!detail::IsSlotIndex(slot)) return {};
  std::lock_guard<std::mutex> lock(prompt_mutex);
  return slot_texts[slot];
}

void MLXEngine::Impl::start_inference_thread_if_needed() {
  add_log("[IlvaroRT] start_inference_thread_if_needed called.");
  {
    std::lock_guard<std::mutex> lock(prompt_mutex);
    // A joined thread is no longer joinable, so a worker ended by stop_inference_thread is started
    // afresh here with stop_worker cleared.
    if (!worker_thread.joinable()) {
      stop_worker = false;
      add_log("[IlvaroRT] Starting owned inference thread.");
      worker_thread = std::thread([this] { worker_loop(); });
    }
  }
  // Notified after the lock is released so the woken worker can take prompt_mutex at once; a
  // worker busy encoding sees pending_request on its next pass.
  worker_cv.notify_one();
}

void MLXEngine::Impl::worker_loop() {
  std::unique_lock<std::mutex> lock(prompt_mutex);
  for (;;) {
    if (stop_worker) break;
    if (!pending_request) {
      worker_cv.wait(lock);
      continue;
    }
    std::vector<std::string> prompts = pending_prompts;
    std::vector<float> weights = pending_weights;
    const std::uint64_t request_id = pending_request_id;
    // Cleared before unlocking, so a request set during the encoding sets it again and is taken on
    // the next pass.
    pending_request = false;
    worker_busy.store(true);
    lock.unlock();

    bool failed = false;
    try {
      fetch_vesmer_tokens(prompts, weights, request_id);
    } catch (const std::exception& e) {
      add_log(std::string("[IlvaroRT] Inference thread exception: ") + e.what());
      failed = true;
    } catch (...) {
      add_log("[IlvaroRT] Inference thread unknown exception");
      failed = true;
    }

    lock.lock();
    // Error statuses are set only when this is still the latest request; e.g. id 7 failing after a
    // setter moved the counter to 8 leaves the newer statuses in place.
    if (failed && request_id == request_counter) {
      text_encoder_status.store(kStatusError, detail::kRelaxed);
      quantizer_status.store(kStatusError, detail::kRelaxed);
    }
    // Stays busy if another request arrived during the encoding.
    worker_busy.store(pending_request);
  }
  worker_busy.store(false);
}

void MLXEngine::Impl::stop_inference_thread() {
  {
    std::lock_guard<std::mutex> lock(prompt_mutex);
    ++request_counter;
    stop_worker = true;
    pending_request = false;
    pending_prompts.clear();
    pending_weights.clear();
  }
  worker_cv.notify_all();
  // The join is outside the lock, which the worker needs in order to see stop_worker and exit.
  if (worker_thread.joinable()) worker_thread.join();
  worker_busy.store(false);
}

}  // namespace ilvarort::core
