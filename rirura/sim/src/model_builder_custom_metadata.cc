// Articulation owners and labels of custom frequencies: resolved incrementally on the builder,
// checked and published on the model at finalisation.
#include <cstring>
#include <string>

#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {

namespace {

int64_t count_or_zero(const std::map<std::string, int64_t>& counts, const std::string& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

bool is_integer_dtype(CustomAttribute::ElementType dtype) {
  if (!dtype || dtype->record || dtype->rows != 0) return false;
  return dtype->name.rfind("int", 0) == 0 || dtype->name.rfind("uint", 0) == 0;
}

bool references_articulations(const std::optional<Frequency>& references) {
  if (!references) return false;
  if (const auto* f = std::get_if<AttributeFrequency>(&*references)) {
    return *f == AttributeFrequency::ARTICULATION;
  }
  return std::get<std::string>(*references) == "articulation";
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The elements of an integer array, read on the host.
std::vector<int64_t> host_integers(const rz::array_base& a) {
  const rz::array_base host = a.clone(&rz::get_device("cpu"));
  const auto* bytes = static_cast<const unsigned char*>(host.ptr());
  const bool is_signed = a.dtype().name.rfind("int", 0) == 0;
  const size_t width = size_t(a.dtype().size);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < host.size(); ++i) {
    const unsigned char* at = bytes + size_t(i) * width;
    uint64_t raw = 0;
    std::memcpy(&raw, at, width);
    if (is_signed && width < 8 && (raw >> (8 * width - 1)) & 1) raw |= ~uint64_t(0) << (8 * width);
    out.push_back(int64_t(raw));
  }
  return out;
}

}  // namespace

void ModelBuilder::_resolve_custom_frequency_articulation_owners() {
  for (const std::string& frequency_key : custom_frequency_order()) {
    const CustomFrequency& frequency = *custom_frequencies.at(frequency_key);
    if (!frequency.articulation_owner_resolver) continue;
    const int64_t count = count_or_zero(_custom_frequency_counts, frequency_key);
    const int64_t resolved = count_or_zero(_custom_frequency_owner_resolved_counts, frequency_key);
    if (resolved == count) continue;
    const std::string f = quoted(frequency_key);
    if (resolved > count) {
      throw rz::RuntimeFailure("Custom frequency " + f + " has " + std::to_string(count) +
                               " rows but tracks " + std::to_string(resolved) +
                               " resolved owner rows");
    }
    const std::string owner_key = frequency.articulation_owner_attribute.value_or("");
    const auto owner_it = custom_attributes.find(owner_key);
    if (owner_it == custom_attributes.end()) {
      throw rz::InvalidValue("Custom frequency " + f +
                             " declares unknown articulation owner attribute " + quoted(owner_key));
    }
    CustomAttribute& owner_attribute = *owner_it->second;
    const std::vector<AttributeValue> answer = frequency.articulation_owner_resolver.call(*this);
    if (int64_t(answer.size()) != count) {
      throw rz::InvalidValue("Articulation owner resolver for custom frequency " + f +
                             " returned " + std::to_string(answer.size()) + " values, expected " +
                             std::to_string(count));
    }
    std::vector<AttributeValue> owners;
    if (resolved > 0) {
      const std::vector<AttributeValue>& stored = owner_attribute.dense_values;
      if (int64_t(stored.size()) < resolved) {
        throw rz::InvalidValue("Articulation owner attribute " + quoted(owner_key) + " has " +
                               std::to_string(stored.size()) + " values but " +
                               std::to_string(resolved) + " merged rows must be preserved");
      }
      owners.assign(stored.begin(), stored.begin() + resolved);
    }
    for (int64_t row = resolved; row < count; ++row) {
      const AttributeValue& owner = answer[size_t(row)];
      if (owner.kind != AttributeValue::Kind::NUMBER || !owner.integral) {
        throw rz::InvalidValue("Articulation owner resolver for custom frequency " + f +
                               " returned non-integer value " + owner.repr() + " at row " +
                               std::to_string(row));
      }
      const int64_t index = int64_t(owner.numbers[0]);
      if (index < -1 || index >= articulation_count()) {
        throw rz::InvalidValue("Articulation owner resolver for custom frequency " + f +
                               " returned invalid articulation index " + std::to_string(index) +
                               " at row " + std::to_string(row));
      }
      owners.push_back(AttributeValue::number(double(index), true));
    }
    owner_attribute.dense_values = std::move(owners);
    _custom_frequency_owner_resolved_counts[frequency_key] = count;
  }
}

std::optional<ModelBuilder> ModelBuilder::_copy_with_resolved_articulation_owners() const {
  bool unresolved = false;
  for (const auto& [key, frequency] : custom_frequencies) {
    if (frequency->articulation_owner_resolver &&
        count_or_zero(_custom_frequency_owner_resolved_counts, key) !=
            count_or_zero(_custom_frequency_counts, key)) {
      unresolved = true;
    }
  }
  if (!unresolved) return std::nullopt;
  std::optional<ModelBuilder> copy(*this);
  for (const auto& [key, frequency] : custom_frequencies) {
    if (!frequency->articulation_owner_attribute) continue;
    const auto owner = copy->custom_attributes.find(*frequency->articulation_owner_attribute);
    if (owner != copy->custom_attributes.end()) {
      owner->second = std::make_shared<CustomAttribute>(*owner->second);
    }
  }
  copy->_resolve_custom_frequency_articulation_owners();
  return copy;
}

void ModelBuilder::_finalize_custom_frequency_metadata(Model& model,
                                                       const rz::Device* device) const {
  for (const std::string& frequency_key : custom_frequency_order()) {
    const CustomFrequency& frequency = *custom_frequencies.at(frequency_key);
    const std::string f = quoted(frequency_key);
    if (frequency.articulation_owner_attribute) {
      const std::string& owner_key = *frequency.articulation_owner_attribute;
      const std::string o = quoted(owner_key);
      const auto it = custom_attributes.find(owner_key);
      if (it == custom_attributes.end()) {
        throw rz::InvalidValue("Custom frequency " + f +
                               " declares unknown articulation owner attribute " + o);
      }
      const CustomAttribute& owner = *it->second;
      if (owner.frequency != Frequency(frequency_key)) {
        throw rz::InvalidValue("Articulation owner attribute " + o + " uses frequency " +
                               quoted(frequency_text(owner.frequency)) + ", expected " + f);
      }
      if (owner.assignment != AttributeAssignment::MODEL) {
        throw rz::InvalidValue("Articulation owner attribute " + o + " must be assigned to Model");
      }
      if (!references_articulations(owner.references)) {
        throw rz::InvalidValue("Articulation owner attribute " + o +
                               " must declare references='articulation'");
      }
      if (!is_integer_dtype(owner.dtype)) {
        throw rz::InvalidValue("Articulation owner attribute " + o + " must use an integer dtype");
      }
      const auto counted = model.custom_frequency_counts.find(frequency_key);
      const int64_t count = counted == model.custom_frequency_counts.end() ? 0 : counted->second;
      rz::array_base owners;
      if (count == 0) {
        owners = rz::array_base::allocate(*owner.dtype, {0}, device ? *device : model.device());
      } else {
        owners = model.attribute(owner_key);
        if (owners.ndim() != 1) {
          throw rz::InvalidValue("Articulation owner attribute " + o + " must be a 1-D Ruzu array");
        }
        if (owners.size() != count) {
          throw rz::InvalidValue("Articulation owner attribute " + o + " has " +
                                 std::to_string(owners.size()) + " values but frequency " + f +
                                 " expects " + std::to_string(count));
        }
        const std::vector<int64_t> values = host_integers(owners);
        for (size_t row = 0; row < values.size(); ++row) {
          if (values[row] < -1 || values[row] >= model.articulation_count) {
            throw rz::InvalidValue("Articulation owner attribute " + o +
                                   " contains invalid articulation index " +
                                   std::to_string(values[row]) + " at row " + std::to_string(row));
          }
        }
      }
      model.custom_frequency_articulation[frequency_key] = owners;
    }
    if (frequency.label_attribute) {
      const std::string& label_key = *frequency.label_attribute;
      const std::string l = quoted(label_key);
      const auto it = custom_attributes.find(label_key);
      if (it == custom_attributes.end()) {
        throw rz::InvalidValue("Custom frequency " + f + " declares unknown label attribute " + l);
      }
      const CustomAttribute& label = *it->second;
      if (label.frequency != Frequency(frequency_key)) {
        throw rz::InvalidValue("Label attribute " + l + " uses frequency " +
                               quoted(frequency_text(label.frequency)) + ", expected " + f);
      }
      if (label.assignment != AttributeAssignment::MODEL) {
        throw rz::InvalidValue("Label attribute " + l + " must be assigned to Model");
      }
      if (!label.is_string()) {
        throw rz::InvalidValue("Label attribute " + l + " must use dtype=str");
      }
      model.custom_frequency_label_attributes[frequency_key] = label_key;
    }
  }
}

}  // namespace rirura
