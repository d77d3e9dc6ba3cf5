// Splits a fuzz input into NUL-separated text fields (the texts, paths and
// names the OML targets hand over), with a default for every missing field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QVFuzzFields {
public:
    QVFuzzFields(const uint8_t* pData, size_t uSize, size_t uCount)
    {
        std::string cur;
        for (size_t i = 0; i < uSize; ++i) {
            if (pData[i] == 0 && m_fields.size() + 1 < uCount) {
                m_fields.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(static_cast<char>(pData[i]));
            }
        }
        m_fields.push_back(cur);
        while (m_fields.size() < uCount)
            m_fields.emplace_back();
    }
    // Field i as a C string (the last field may hold NULs; it ends at the
    // first).
    const char* operator[](size_t i) const { return m_fields[i].c_str(); }

private:
    std::vector<std::string> m_fields;
};
